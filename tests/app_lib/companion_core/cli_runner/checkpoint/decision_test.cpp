#include "app_lib/companion_core/cli_runner/checkpoint/decision.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "../../exact_close/exact_close_fixtures.hpp"

namespace {

namespace ck = app_lib::companion_core::cli_runner::checkpoint;
namespace fx = exact_close_fixtures;
using Value = nlohmann::json;

Value decision_summarize() {
  return {{"action", "summarize"},
          {"request", fx::grant_json()},
          {"previous_summary", ""},
          {"anchor", {{"new_message_count", 0}, {"first_user_excerpt", "hi"}}},
          {"version", 9}};
}

std::string decision_verdict(const Value& data) {
  auto decision = ck::read_checkpoint_decision(data);
  if (!decision) return decision.error();
  return decision->action() == ck::CheckpointAction::Skip ? "skip" : "summarize";
}

TEST(CheckpointDecision, ReadsBothVariantsAndRefusesWhatIsOff) {
  using Edit = std::function<void(Value&)>;
  const struct {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"summarize", [](Value&) {}, "summarize"},
      {"blank previous summary", [](Value& d) { d["previous_summary"] = "   "; }, "summarize"},
      {"null previous summary", [](Value& d) { d["previous_summary"] = nullptr; },
       "invalid type: null, expected a string"},
      {"anchor time null", [](Value& d) { d["anchor"]["first_user_at"] = nullptr; }, "summarize"},
      {"anchor count -1", [](Value& d) { d["anchor"]["new_message_count"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"anchor count 1.0", [](Value& d) { d["anchor"]["new_message_count"] = 1.0; },
       "invalid type: floating point `1.0`, expected u32"},
      {"anchor count 2^32", [](Value& d) { d["anchor"]["new_message_count"] = 4294967296LL; },
       "invalid value: integer `4294967296`, expected u32"},
      {"anchor a string", [](Value& d) { d["anchor"] = "x"; },
       "invalid type: string \"x\", expected struct CheckpointAnchor"},
      {"no anchor", [](Value& d) { d.erase("anchor"); }, "missing field `anchor`"},
      {"grant version 3", [](Value& d) { d["request"]["protocol_version"] = 3; },
       "unsupported exact-close protocol version"},
      {"grant generation 0", [](Value& d) { d["request"]["close_generation"] = 0; },
       "close_generation must be nonzero"},
      {"capital Skip", [](Value& d) { d["action"] = "Skip"; },
       "unknown variant `Skip`, expected `skip` or `summarize`"},
      {"no action", [](Value& d) { d.erase("action"); }, "missing field `action`"},
      {"skip", [](Value& d) { d = Value{{"reason", ""}, {"action", "skip"}}; }, "skip"},
      {"skip without reason", [](Value& d) { d = Value{{"action", "skip"}}; }, "missing field `reason`"},
  };
  for (const auto& c : cases) {
    Value data = decision_summarize();
    c.edit(data);
    EXPECT_EQ(decision_verdict(data), c.expected) << c.name;
  }
  EXPECT_EQ(decision_verdict(Value("skip")), "invalid type: string \"skip\", expected internally tagged enum CheckpointDecision");
}

TEST(CheckpointDecision, KeepsTheTextsAndTheGrantAsReceived) {
  Value data = decision_summarize();
  data["previous_summary"] = "  earlier \n";
  data["anchor"]["first_user_at"] = "yesterday";
  auto decision = ck::read_checkpoint_decision(data);
  ASSERT_TRUE(decision) << decision.error();
  const auto& summarize = std::get<ck::SummarizeCheckpoint>(decision->value);
  EXPECT_EQ(summarize.previous_summary, "  earlier \n");
  EXPECT_EQ(summarize.anchor.first_user_at, "yesterday");
  EXPECT_EQ(summarize.request.tuple, fx::tuple());

  // The array form: the tag first, then the members in declaration order.
  Value array = Value::array({"summarize", fx::grant_json(), "", Value::array({3, "x", nullptr})});
  auto from_array = ck::read_checkpoint_decision(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(std::get<ck::SummarizeCheckpoint>(from_array->value).anchor.new_message_count, 3u);
}

TEST(CheckpointDecision, TextWithARepeatedMemberIsRefused) {
  const std::string grant = fx::grant_json().dump();
  const std::string anchor = R"({"new_message_count":1,"first_user_excerpt":"x"})";
  auto read = [](const std::string& text) {
    auto d = ck::read_checkpoint_decision_text(text);
    return d ? std::string("ok") : d.error();
  };
  EXPECT_EQ(read(R"({"previous_summary":"","anchor":)" + anchor + R"(,"request":)" + grant + R"(,"action":"summarize"})"),
            "ok");
  EXPECT_EQ(read(R"({"action":"skip","reason":"","action":"skip"})").rfind("duplicate field `action`", 0), 0u);
  EXPECT_EQ(read(R"({"action":"summarize","request":)" + grant + R"(,"previous_summary":"","anchor":)" + anchor +
                 R"(,"anchor":)" + anchor + "}")
                .rfind("duplicate field `anchor`", 0),
            0u);
}

}  // namespace
