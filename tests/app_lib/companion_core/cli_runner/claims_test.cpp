// Start claims, the memory of recent cancels, key marks, session holds and per-key start locks.
#include "app_lib/companion_core/cli_runner/claims.hpp"

#include <gtest/gtest.h>

#include "base/async/test_loop.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace cr = app_lib::companion_core::cli_runner;

TEST(StartClaims, OneStartPerExecutionUntilReleasedOrStamped) {
  auto map = std::make_shared<cr::StartClaimMap>();
  {
    auto first = cr::claim_start(map, "e1", std::nullopt);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(cr::claim_start(map, "e1", std::nullopt).has_value());
  }
  // Released without a stamp: a third start is granted.
  auto third = cr::claim_start(map, "e1", std::nullopt);
  ASSERT_TRUE(third.has_value());
  json parked = json::object();
  third->stamp(parked);
  const auto token = cr::parse_start_claim_token(parked);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(parked["_korvel_start_claim_token"].get<std::string>().size(), 36u);
  third.reset();  // stamped: stays registered for the parked start
  EXPECT_FALSE(cr::claim_start(map, "e1", std::nullopt).has_value());
  EXPECT_FALSE(cr::claim_start(map, "e1", base::text::random_uuid().value()).has_value());
  auto returned = cr::claim_start(map, "e1", token);
  ASSERT_TRUE(returned.has_value());
  EXPECT_TRUE(returned->registered());
  // A cancel removes the entry: the claim is stale and its release leaves the map alone.
  map->claims.erase("e1");
  EXPECT_FALSE(returned->registered());
  auto newer = cr::claim_start(map, "e1", std::nullopt);
  returned.reset();
  EXPECT_TRUE(newer->registered());
}

TEST(StartClaims, TokenTextForms) {
  const std::string hyphenated = "0f0e0d0c-0b0a-4908-8706-050403020100";
  struct Case {
    json value;
    bool parses;
  };
  for (const auto& c : std::vector<Case>{{hyphenated, true},
                                         {"0F0E0D0C0B0A49088706050403020100", true},
                                         {"{" + hyphenated + "}", true},
                                         {"urn:uuid:" + hyphenated, true},
                                         {"not a uuid", false},
                                         {7, false},
                                         {nullptr, false}}) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(cr::parse_start_claim_token(json{{"_korvel_start_claim_token", c.value}}).has_value(), c.parses);
  }
}

TEST(RecentCancels, KeptForThreeHundredSecondsAndAtMost1024) {
  cr::RecentCancels recent;
  const cr::RecentCancels::TimePoint t0{std::chrono::hours(1)};
  recent.remember("old", t0);
  recent.remember("young", t0 + 2s);
  EXPECT_TRUE(recent.contains("old", t0 + 300s));  // exactly 300 s: kept
  EXPECT_FALSE(recent.contains("old", t0 + 301s));
  EXPECT_TRUE(recent.contains("young", t0 + 301s));
  EXPECT_EQ(recent.size(), 1u);
  recent.remember("", t0 + 301s);
  EXPECT_EQ(recent.size(), 1u);

  cr::RecentCancels many;
  for (int i = 0; i < 1025; ++i) many.remember("id" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(many.size(), 1024u);
  EXPECT_FALSE(many.contains("id0", t0 + 2s));
  EXPECT_TRUE(many.contains("id1", t0 + 2s));
}

TEST(KeyMarks, RefusedWhileHeldAndFreedOnDrop) {
  auto set = std::make_shared<cr::KeySet>();
  {
    auto mark = cr::mark_key(set, "warm-1");
    ASSERT_TRUE(mark.has_value());
    EXPECT_FALSE(cr::mark_key(set, "warm-1").has_value());
  }
  EXPECT_TRUE(cr::mark_key(set, "warm-1").has_value());

  auto counts = std::make_shared<cr::SessionCounts>();
  EXPECT_FALSE(cr::hold_session_start(counts, json{{"cli_session_id", ""}}).has_value());
  EXPECT_FALSE(cr::hold_session_start(counts, json{{"cli_session_id", 7}}).has_value());
  {
    auto a = cr::hold_session_start(counts, json{{"cli_session_id", "s"}});
    auto b = cr::hold_session_start(counts, json{{"cli_session_id", "s"}});
    EXPECT_EQ(counts->counts.at("s"), 2u);
  }
  EXPECT_TRUE(counts->counts.empty());
}

TEST(StorageKeyLocks, StartsOnOneKeyRunOneAfterAnother) {
  base::async::TestLoop loop;
  cr::StorageKeyLocks locks;
  EXPECT_FALSE(loop.run(locks.lock(json{{"runtime_storage_key", 5}})).has_value());
  EXPECT_FALSE(loop.run(locks.lock(json::object())).has_value());

  auto first = loop.run(locks.lock(json{{"runtime_storage_key", "k"}}));
  ASSERT_TRUE(first.has_value());
  auto second = loop.spawn(locks.lock(json{{"runtime_storage_key", "k"}}));
  auto other = loop.spawn(locks.lock(json{{"runtime_storage_key", "other"}}));
  EXPECT_FALSE(second.done());
  EXPECT_TRUE(other.done());
  first.reset();
  loop.drain();
  ASSERT_TRUE(second.done());
  auto held = second.get();
  held.reset();
  auto dropped = other.get();
  dropped.reset();
  // Every guard gone: the next start makes a fresh lock and proceeds at once.
  EXPECT_TRUE(loop.spawn(locks.lock(json{{"runtime_storage_key", "k"}})).done());
}

}  // namespace
