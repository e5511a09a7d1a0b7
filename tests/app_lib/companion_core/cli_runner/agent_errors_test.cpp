// Agent error texts and kinds, and the progress tracker of a turn.
#include "app_lib/companion_core/cli_runner/agent_errors.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
namespace cr = app_lib::companion_core::cli_runner;

TEST(AgentErrorKinds, FirstMatchingPhraseDecides) {
  struct Case {
    std::string text;
    std::string_view kind;
  };
  for (const auto& c : std::vector<Case>{
           {"PROMPT IS TOO LONG: 250000 tokens", "context_window_exceeded"},
           {"error: context_length_exceeded", "context_window_exceeded"},
           {"Unauthorized and also rate limit", "auth_required"},
           {"API Error: 401", "auth_required"},
           {"api error 401 (bad key)", "auth_required"},
           {"api error 4010 then api error 4011", "unknown"},
           {"Request failed 14290", "rate_limit"},
           {"Overloaded", "rate_limit"},
           {"FATAL PROCESS OOM in heap", "resource_exhausted"},
           {"No payment method on file", "payment_required"},
           {"Model not found: x", "model_invalid"},
           {"Please upgrade your plan", "plan_tier"},
           {"your plan is fine", "unknown"},
           {"\xC3\x9CNAUTHORIZED", "unknown"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cr::classify_cli_error(c.text), c.kind);
  }
}

TEST(AgentErrorKinds, StatusPhraseNeedsANonDigitAfterIt) {
  EXPECT_TRUE(cr::contains_status_phrase("api error 401", "api error 401"));
  EXPECT_TRUE(cr::contains_status_phrase("api error 401.", "api error 401"));
  EXPECT_TRUE(cr::contains_status_phrase("api error 4010 and api error 401 ", "api error 401"));
  EXPECT_FALSE(cr::contains_status_phrase("api error 4010", "api error 401"));
}

TEST(AgentErrorText, FromTheResultEvent) {
  struct Case {
    json event;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {json{{"error", ""}, {"result", "r"}}, ""},
           {json{{"error", {{"message", "boom"}}}}, "boom"},
           {json{{"result", "A"}, {"errors", json::array({"A", "A", "  ", json{{"message", "B"}}})}}, "A | B"},
           {json{{"errors", json::array({" "})}, {"result", "only"}}, "only"},
           {json{{"message", {{"content", "said"}}}}, "said"},
           {json{{"api_error_status", 529}, {"subtype", "error_during_execution"}},
            "Claude API error 529: error_during_execution"},
           {json{{"api_error_status", 1.5}}, "Unknown error"},
           {json::object(), "Unknown error"},
       }) {
    SCOPED_TRACE(c.event.dump());
    EXPECT_EQ(cr::extract_result_error(c.event), c.text);
  }
}

TEST(TurnProgress, ResetPerExecution) {
  cr::ProgressTracker tracker;
  EXPECT_TRUE(cr::is_progress_event(tracker, "A", json{{"type", "text"}}));
  EXPECT_TRUE(tracker.saw_progress);
  EXPECT_FALSE(cr::is_progress_event(tracker, "B", json{{"type", "system"}}));
  EXPECT_FALSE(tracker.saw_progress);
  EXPECT_TRUE(cr::is_progress_event(tracker, "B", json{{"type", "stream_event"}, {"event", {{"type", "content_block_delta"}}}}));
  EXPECT_TRUE(tracker.saw_progress);
}

}  // namespace
