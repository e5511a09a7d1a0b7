// Frames of executions and runtimes, byte for byte, and the records kept beside them.
#include "app_lib/companion_core/cli_runner/frames.hpp"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "app_lib/companion_core/cli_runner/watchdog.hpp"

namespace {

using nlohmann::json;
namespace cr = app_lib::companion_core::cli_runner;

TEST(LifecycleFrames, ByteExactWithSortedKeys) {
  struct Case {
    json frame;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {cr::lifecycle::build_execution_failed_frame("e1", "Companion shut down before execution completed",
                                                        "companion_shutdown"),
            R"({"data":{"error":"Companion shut down before execution completed","error_kind":"companion_shutdown","execution_id":"e1"},"type":"execution.failed"})"},
           {cr::lifecycle::build_execution_completed_frame("e1", "s1", json{{"out", 3}}, 0.0),
            R"({"data":{"cli_session_id":"s1","cost_usd":0.0,"execution_id":"e1","usage":{"out":3}},"type":"execution.completed"})"},
           {cr::lifecycle::build_execution_completed_frame("e1", "s1", nullptr,
                                                           std::numeric_limits<double>::quiet_NaN()),
            R"({"data":{"cli_session_id":"s1","cost_usd":null,"execution_id":"e1","usage":null},"type":"execution.completed"})"},
           {cr::build_accepted_frame(json{{"cli_session_id", 7}, {"_korvel_resume_fallback", true}}, "e1", std::nullopt),
            R"({"data":{"agent_key":"","cli_session_id":"","execution_id":"e1","project_id":"","resume_fallback":true},"type":"execution.accepted"})"},
           {cr::build_accepted_frame(json{{"agent_key", "a"}, {"project_id", "p"}}, "e1", std::string("s")),
            R"({"data":{"agent_key":"a","cli_session_id":"s","execution_id":"e1","project_id":"p"},"type":"execution.accepted"})"},
           {cr::build_prompt_delivered_frame(json{{"prompt_delivery_identity", ""}, {"delivery_identity", "d"}}, "e1", "s"),
            R"({"data":{"adapter_type":"","cli_session_id":"s","client_request_id":"","delivery_identity":"execution:e1","execution_id":"e1"},"type":"execution.prompt_delivered"})"},
       }) {
    EXPECT_EQ(c.frame.dump(), c.text);
  }
}

TEST(LifecycleFrames, StatusIsQueuedWhileTheTurnWaits) {
  std::deque<cr::QueuedTurn> queue;
  queue.push_back({std::nullopt, std::nullopt, "x", std::nullopt, std::nullopt});
  queue.push_back({std::string("e2"), std::nullopt, "y", std::nullopt, std::nullopt});
  EXPECT_EQ(cr::lifecycle::build_status_frame("e2", "a", queue).dump(),
            R"({"data":{"execution_id":"e2"},"type":"execution.queued"})");
  EXPECT_EQ(cr::lifecycle::build_status_frame("e3", "a", queue).dump(),
            R"({"data":{"agent_key":"a","execution_id":"e3","status":"running"},"type":"execution.status"})");
}

TEST(PromptDeliveries, KeepsTheFirstFrameAndTheLast2048) {
  cr::PromptDeliveryStore store;
  auto first = store.record(json{{"client_request_id", "c"}}, "e0", "s");
  EXPECT_EQ(store.record(json{{"client_request_id", "other"}}, "e0", "t"), first);
  for (int i = 1; i < 2048; ++i) store.record(json::object(), "e" + std::to_string(i), "s");
  EXPECT_TRUE(store.find("e0").has_value());
  store.record(json::object(), "e2048", "s");
  EXPECT_FALSE(store.find("e0").has_value());
  EXPECT_TRUE(store.find("e1").has_value());
}

TEST(PrewarmReceipt, EveryKeyPresent) {
  auto frame = cr::prewarm_receipt::build_prewarmed_frame(
      json{{"prewarm_key", "w"}, {"model", 5}, {"runtime_ready", "true"}}, "s1");
  EXPECT_EQ(frame.dump(),
            R"({"data":{"adapter_type":null,"agent_key":null,"cli_login_id":null,"cli_session_id":"s1","model":5,"prewarm_key":"w","project_id":null,"runtime_ready":false,"runtime_source":null,"runtime_storage_key":null,"space_id":null,"surface":null},"type":"runtime.prewarmed"})");
  EXPECT_TRUE(cr::prewarm_receipt::build_prewarmed_frame(json{{"runtime_ready", true}}, "s")["data"]["runtime_ready"]);
}

TEST(UserLine, CompactSortedUtf8) {
  const std::string two = cr::build_user_line("hi");
  EXPECT_EQ(two, "{\"message\":{\"content\":\"hi\",\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(two.size(), 57u);
  EXPECT_EQ(cr::build_user_line("a\n\t\"\xC3\xA9"),
            "{\"message\":{\"content\":\"a\\n\\t\\\"\xC3\xA9\",\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(cr::build_user_line(json::array({json{{"type", "text"}, {"text", "x"}}})),
            "{\"message\":{\"content\":[{\"text\":\"x\",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"user\"}\n");
}

TEST(LatencyTrace, SecretLookingKeysAreRedacted) {
  json fields{{"prompt", "do it"},
              {"nested", {{"Api_Key", 5}, {"n", 1}}},
              {"list", json::array({json{{"token", ""}}})},
              {"event", "renamed"}};
  auto record = cr::session_latency_record("companion.prewarm.skipped", fields, 1.5);
  EXPECT_EQ(record["prompt"], "[redacted]");
  EXPECT_EQ(record["nested"]["Api_Key"], "[redacted]");
  EXPECT_EQ(record["nested"]["n"], 1);
  EXPECT_EQ(record["list"][0]["token"], "");
  EXPECT_EQ(record["event"], "renamed");
  EXPECT_EQ(record["ts"], 1.5);

  ::setenv("KORVEL_SESSION_LATENCY_TRACE", "0", 1);
  ::setenv("KORVEL_EXECUTION_TRACE", "1", 1);
  EXPECT_FALSE(cr::session_latency_enabled());
  ::unsetenv("KORVEL_SESSION_LATENCY_TRACE");
  EXPECT_TRUE(cr::session_latency_enabled());
  ::setenv("KORVEL_EXECUTION_TRACE", "On", 1);
  EXPECT_TRUE(cr::session_latency_enabled());
  ::unsetenv("KORVEL_EXECUTION_TRACE");
  EXPECT_FALSE(cr::session_latency_enabled());
}

TEST(Keepalive, IdsSortedOnceAndNoFrameWhenEmpty) {
  EXPECT_FALSE(cr::watchdog::build_keepalive_frame({}, {}, json::array()).has_value());
  auto frame = cr::watchdog::build_keepalive_frame({"pa", "pa"}, {"b", "a", "b"}, json::array());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->dump(),
            R"({"data":{"execution_ids":["a","b"],"native_children":[],"project_agent_ids":["pa","pa"]},"type":"runtime.keepalive"})");
  auto only_child = cr::watchdog::build_keepalive_frame({}, {}, json::array({json{{"native_id", "n"}, {"provider", "p"}}}));
  ASSERT_TRUE(only_child.has_value());
  EXPECT_EQ((*only_child)["data"]["execution_ids"], json::array());
}

TEST(TurnCapture, GathersTheAnswerUpToItsLimit) {
  cr::lifecycle::TurnCapture capture;
  EXPECT_FALSE(cr::lifecycle::capture_turn_event(capture, json{{"type", "assistant"}}));
  capture.armed = true;
  capture.limit = 10;
  EXPECT_TRUE(cr::lifecycle::capture_turn_event(
      capture, json::parse(R"({"type":"assistant","message":{"content":[{"type":"tool_use"},{"type":"text","text":"  a "},
                           {"type":"text","text":"b"}]}})")));
  EXPECT_EQ(capture.text, "a\nb");
  EXPECT_TRUE(cr::lifecycle::capture_turn_event(capture, json{{"type", "text"}, {"part", {{"text", "\u00e9\u00e9\u00e9\u00e9\u00e9"}}}}));
  EXPECT_EQ(capture.text, "a\nb\n\u00e9\u00e9\u00e9\u00e9\u00e9");  // 9 characters: kept
  EXPECT_TRUE(cr::lifecycle::capture_turn_event(capture, json{{"type", "text"}, {"part", {{"text", "cd"}}}}));
  EXPECT_TRUE(capture.overflowed);
  EXPECT_EQ(capture.text, "");
  EXPECT_TRUE(cr::lifecycle::capture_turn_event(
      capture, json{{"type", "result"}, {"_streaming", true}, {"result", "late"}, {"is_error", true}}));
  EXPECT_TRUE(capture.finished);
  EXPECT_TRUE(capture.is_error);
  EXPECT_FALSE(capture.armed);
  EXPECT_EQ(capture.text, "");

  std::string buffer;
  cr::lifecycle::collect_turn_text(buffer, json{{"type", "assistant"}, {"message", {{"content", " whole "}}}});
  cr::lifecycle::collect_turn_text(buffer, json{{"type", "result"}, {"result", 3}});
  cr::lifecycle::collect_turn_text(buffer, json{{"type", "other"}, {"result", "x"}});
  EXPECT_EQ(buffer, "whole");
}

}  // namespace
