#include "app_lib/lib/voice_new_chat_route.hpp"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "app_lib/lib/record_cases.hpp"

namespace {

namespace lib = app_lib::lib;
using lib::NativeVoiceNewChatRoute;
using records_test::parse;
using std::chrono::milliseconds;

constexpr std::uint64_t kStartMs = 1'767'225'600'000;  // the manual clock's wall-clock start

NativeVoiceNewChatRoute route(std::string id, std::optional<std::string> agent = {},
                              std::optional<std::string> frame = {}, std::uint64_t expires = 0) {
  return NativeVoiceNewChatRoute{std::move(id), std::move(agent), std::move(frame), expires};
}

TEST(VoiceNewChatRoute, ReadsObjectAndArrayForms) {
  using Case = records_test::ReadCase<NativeVoiceNewChatRoute>;
  records_test::expect_reads<NativeVoiceNewChatRoute>({
      Case{R"({"clientRequestId":"r1","agentId":"a","frameId":"f","expiresAt":5})", route("r1", "a", "f", 5)},
      Case{R"({"clientRequestId":"r1","expiresAt":5,"other":true})", route("r1", {}, {}, 5)},
      Case{R"({"clientRequestId":"r1","agentId":null,"frameId":null,"expiresAt":0})", route("r1")},
      Case{R"(["r1","a",null,7])", route("r1", "a", {}, 7)},
      Case{R"({"agentId":"a","expiresAt":5})", {}, "missing field `clientRequestId`"},
      Case{R"({"clientRequestId":"r1"})", {}, "missing field `expiresAt`"},
      Case{R"({"clientRequestId":null,"expiresAt":5})", {}, "invalid type: null, expected a string"},
      Case{R"({"clientRequestId":"r1","expiresAt":-1})", {}, "invalid value: integer `-1`, expected u64"},
      Case{R"({"clientRequestId":"r1","expiresAt":1.0})", {}, "invalid type: floating point `1.0`, expected u64"},
      Case{R"({"clientRequestId":"r1","agentId":3,"expiresAt":1})", {}, "invalid type: integer `3`, expected a string"},
      Case{R"(["r1","a",null])", {}, "invalid length 3, expected struct NativeVoiceNewChatRoute with 4 elements"},
      Case{R"(["r1",null,null,1,2])", {}, "invalid length 5, expected fewer elements in array"},
      Case{R"("r1")", {}, R"(invalid type: string "r1", expected struct NativeVoiceNewChatRoute)"},
  });
  records_test::expect_text_error<NativeVoiceNewChatRoute>(
      R"({"clientRequestId":"a","clientRequestId":"b","expiresAt":1})", "duplicate field `clientRequestId`");
}

TEST(VoiceNewChatRoute, WritesKeysInOrderWithNulls) {
  EXPECT_EQ(base::json::to_text(route("r1")),
            R"({"clientRequestId":"r1","agentId":null,"frameId":null,"expiresAt":0})");
  EXPECT_EQ(base::json::to_text(route("r\"1", "a", "f", 18446744073709551615ull)),
            R"({"clientRequestId":"r\"1","agentId":"a","frameId":"f","expiresAt":18446744073709551615})");
}

TEST(VoiceNewChatRoute, ArgumentErrorNamesKeyAndCommand) {
  auto missing = lib::parse_voice_new_chat_route("arm_voice_new_chat_route", "route", parse("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `route` for command `arm_voice_new_chat_route`: command arm_voice_new_chat_route missing "
            "required key route");
  auto bad = lib::parse_voice_new_chat_route("arm_voice_new_chat_route", "route",
                                             parse(R"({"route":{"clientRequestId":"x"}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `route` for command `arm_voice_new_chat_route`: missing field `expiresAt`");
}

TEST(VoiceNewChatRoute, ArmSetsExpiryFromTheClockAndLapsesAtTheExactMillisecond) {
  base::async::ManualClock clock;
  lib::VoiceNewChatRouteSlot slot(clock);
  ASSERT_EQ(lib::unix_millis(clock), kStartMs);

  slot.store(route("r1", std::nullopt, std::nullopt, 42));  // the page's expiry is never kept
  auto read = slot.load();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, route("r1", {}, {}, kStartMs + 600'000));

  clock.advance(milliseconds(599'999));
  EXPECT_TRUE(slot.load());  // one millisecond before the expiry: still armed, read again
  clock.advance(milliseconds(1));
  EXPECT_FALSE(slot.load());   // at the expiry: lapsed, and the slot is emptied
  EXPECT_FALSE(slot.remove("r1"));
}

TEST(VoiceNewChatRoute, ArmingReplacesAndRenewsTheExpiry) {
  base::async::ManualClock clock;
  lib::VoiceNewChatRouteSlot slot(clock);
  slot.store(route("first", "a"));
  clock.advance(milliseconds(300'000));
  slot.store(route("second", {}, "f"));
  EXPECT_FALSE(slot.remove("first"));
  clock.advance(milliseconds(400'000));  // past the first route's expiry, not the second's
  EXPECT_EQ(slot.load(), route("second", {}, "f", kStartMs + 900'000));
}

TEST(VoiceNewChatRoute, ClearMatchesIdsExactlyAndIgnoresExpiry) {
  base::async::ManualClock clock;
  lib::VoiceNewChatRouteSlot slot(clock);
  EXPECT_FALSE(slot.remove(std::nullopt));  // empty slot

  slot.store(route("Req"));
  EXPECT_FALSE(slot.remove("req"));  // other letter case
  EXPECT_TRUE(slot.load());
  EXPECT_TRUE(slot.remove("Req"));
  EXPECT_FALSE(slot.load());

  slot.store(route("x"));
  EXPECT_TRUE(slot.remove(std::nullopt));  // no id clears any route

  slot.store(route("late"));
  clock.advance(milliseconds(700'000));  // lapsed but not read since
  EXPECT_TRUE(slot.remove("late"));
}

TEST(VoiceNewChatRoute, ClockBeforeTheEpochAndSaturation) {
  base::async::ManualClock clock;
  lib::VoiceNewChatRouteSlot slot(clock);
  clock.set_system_now(base::async::Clock::SystemTimePoint{} - std::chrono::seconds(5));
  slot.store(route("old"));
  clock.set_system_now(base::async::Clock::SystemTimePoint{});
  EXPECT_EQ(slot.load()->expires_at, 600'000u);


  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(lib::voice_new_chat_route_expiry(max - 600'000), max);
  EXPECT_EQ(lib::voice_new_chat_route_expiry(max - 599'999), max);
  EXPECT_EQ(lib::voice_new_chat_route_expiry(max), max);
}

TEST(VoiceNewChatRoute, ProcessWideSlotIsSharedByTheThreeBodies) {
  lib::remove_voice_new_chat_route(std::nullopt);
  lib::store_voice_new_chat_route(route("global", "agent"));
  auto read = lib::load_voice_new_chat_route();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->agent_id, "agent");
  EXPECT_TRUE(lib::remove_voice_new_chat_route("global"));
  EXPECT_FALSE(lib::load_voice_new_chat_route());
}

}  // namespace
