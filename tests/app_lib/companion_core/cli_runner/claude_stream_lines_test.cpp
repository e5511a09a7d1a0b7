// Pure steps of the Claude stream transport on single lines: stream event identity,
// classification, turn bookkeeping, context usage, stale-session retry, MCP readiness, control
// request lines, native control routines and native sub-agent event records.
#include <gtest/gtest.h>

#include "base/json/text.hpp"
#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "app_lib/companion_core/cli_runner/claude_initialize.hpp"
#include "app_lib/companion_core/cli_runner/claude_native.hpp"
#include "app_lib/companion_core/cli_runner/claude_native_history.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader_lines.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader_support.hpp"
#include "app_lib/companion_core/cli_runner/stream_event_identity.hpp"

namespace claude_stream_lines_test {

using nlohmann::json;
namespace cr = app_lib::companion_core::cli_runner;
namespace sei = app_lib::companion_core::cli_runner::stream_event_identity;
namespace sr = app_lib::companion_core::cli_runner::stdout_reader;

json delta(const std::string& text) {
  return {{"type", "stream_event"}, {"event", {{"type", "content_block_delta"}, {"delta", {{"text", text}}}}}};
}
json message_start(const std::string& id) {
  return {{"type", "stream_event"}, {"event", {{"type", "message_start"}, {"message", {{"id", id}}}}}};
}
json block_start(json index, const std::string& kind = "text") {
  return {{"type", "stream_event"},
          {"event", {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", kind}}}}}};
}
std::string dump(const std::optional<json>& v) { return v ? base::json::dump(*v) : "none"; }

TEST(StreamEventIdentity, DeltasGrowOnePartialWithTheBlockItemId) {
  sei::StreamTextState state;
  EXPECT_EQ(dump(sei::accumulate_stream_text(state, delta("a"))),
            R"({"_streaming":true,"message":{"content":[{"text":"a","type":"text"}]},"type":"assistant"})");
  EXPECT_EQ(sei::accumulate_stream_text(state, message_start("m1")), std::nullopt);
  EXPECT_EQ(sei::accumulate_stream_text(state, block_start(2)), std::nullopt);
  EXPECT_EQ(dump(sei::accumulate_stream_text(state, delta("Hel"))),
            R"({"_streaming":true,"item_id":"m1:2","message":{"content":[{"text":"Hel","type":"text"}]},"type":"assistant"})");
  EXPECT_EQ(sei::accumulate_stream_text(state, delta("")), std::nullopt);
  json under_other_key = {{"type", "stream_event"},
                          {"stream_event", {{"type", "content_block_delta"}, {"delta", {{"text", "lo"}}}}}};
  EXPECT_EQ(dump(sei::accumulate_stream_text(state, under_other_key)),
            R"({"_streaming":true,"item_id":"m1:2","message":{"content":[{"text":"Hello","type":"text"}]},"type":"assistant"})");

  json complete = {{"type", "assistant"}, {"session_id", "s"},
                   {"message", {{"id", "m1"}, {"content", {{{"type", "text"}, {"text", "Hello"}}}}}}};
  EXPECT_EQ(base::json::dump(sei::stamp_assistant_identity(state, complete)),
            R"({"item_id":"m1:2","message":{"content":[{"text":"Hello","type":"text"}],"id":"m1"},"type":"assistant"})");
  json other = complete;
  other["message"]["id"] = "m2";
  EXPECT_EQ(base::json::dump(sei::stamp_assistant_identity(state, other)),
            R"({"message":{"content":[{"text":"Hello","type":"text"}],"id":"m2"},"type":"assistant"})");
  json tool_only = {{"type", "assistant"}, {"message", {{"id", "m1"}, {"content", {{{"type", "tool_use"}}}}}}};
  EXPECT_FALSE(sei::stamp_assistant_identity(state, tool_only).contains("item_id"));
  EXPECT_EQ(base::json::dump(sei::stamp_assistant_identity(state, json{{"type", "result"}, {"session_id", "s"}})),
            R"({"type":"result"})");
}

TEST(StreamEventIdentity, AnIndexThatIsNoCountLeavesPartialsWithoutItemId) {
  for (json index : {json("0"), json(-1)}) {
    sei::StreamTextState state;
    sei::accumulate_stream_text(state, message_start("m1"));
    sei::accumulate_stream_text(state, block_start(index));
    auto partial = sei::accumulate_stream_text(state, delta("x"));
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->contains("item_id"));
  }
}

TEST(LineClassification, ErrorKindsWarningsVisibleTextAndReplays) {
  EXPECT_EQ(sr::result_error_kind(json{{"api_error_status", 401}}, "anything"), "auth_required");
  EXPECT_EQ(sr::result_error_kind(json{{"api_error_status", "401"}}, "anything"), "unknown");
  EXPECT_EQ(sr::result_error_kind(json{{"error", {{"type", "authentication_error"}}}}, "x"), "auth_required");

  auto tool_result = [](std::vector<std::string> texts) {
    json content = json::array();
    for (auto& t : texts) content.push_back({{"type", "text"}, {"text", t}});
    return json{{"type", "tool_result"}, {"content", content}};
  };
  EXPECT_EQ(sr::tool_rejection_warning(tool_result({"ok", "Permission Denied for /etc", "user rejected"})),
            "Tool call rejected: Permission Denied for /etc");
  const std::string long_text = "access denied " + std::string(236, 'y');
  EXPECT_EQ(sr::tool_rejection_warning(tool_result({long_text})),
            "Tool call rejected: " + long_text.substr(0, 200) + "...");
  EXPECT_EQ(sr::tool_rejection_warning(json{{"type", "user"}, {"content", json::array()}}), std::nullopt);

  EXPECT_FALSE(sr::has_visible_text(json::array({{{"type", "text"}, {"text", " \n\t "}}})));
  EXPECT_TRUE(sr::has_visible_text(json::array({{{"type", "text"}, {"text", " x "}}})));

  EXPECT_EQ(sr::replayed_user_uuid(json{{"type", "user"}, {"isReplay", true}, {"uuid", "u1"}}), "u1");
  EXPECT_EQ(sr::replayed_user_uuid(json{{"type", "user"}, {"isReplay", false}, {"uuid", "u1"}}), std::nullopt);
  EXPECT_EQ(sr::replayed_user_uuid(json{{"type", "user"}, {"isReplay", true}}), std::nullopt);
}

json user_text(const std::string& text) {
  return {{"type", "user"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
}

TEST(TurnBookkeeping, NotificationsBeforeTheFirstOutputAreAnsweredByTheTurn) {
  json meta = json::object();
  sr::track_turn_notifications(meta, user_text("  <task-notification>done</task-notification>"));
  sr::track_turn_notifications(meta, json{{"type", "system"}, {"subtype", "task_notification"}});
  sr::track_turn_notifications(meta, user_text("see <task-notification>"));
  EXPECT_EQ(meta["_native_turn_notifications"], 2);
  sr::track_turn_notifications(meta, json{{"type", "assistant"}});
  sr::track_turn_notifications(meta, json{{"type", "system"}, {"subtype", "task_notification"}});
  sr::track_turn_notifications(meta, json{{"type", "system"}, {"subtype", "task_notification"}, {"parent_tool_use_id", "t"}});
  meta["_native_control_turn"] = true;
  sr::track_turn_notifications(meta, json{{"type", "result"}});
  EXPECT_EQ(base::json::dump(meta), R"({"_native_turn_notifications":1})");

  json quiet = {{"_native_turn_notifications", 3}};
  sr::track_turn_notifications(quiet, json{{"type", "result"}});
  EXPECT_EQ(quiet["_native_turn_notifications"], 0);
}

TEST(TurnBookkeeping, CompactCapabilityAndIdleCompactionOutcome) {
  json meta = json::object();
  sr::note_compact_capability(meta, json{{"type", "system"}, {"subtype", "init"}, {"slash_commands", {"compact"}}});
  EXPECT_EQ(meta["_korvel_claude_compact_capable"], true);
  sr::note_compact_capability(meta, json{{"type", "system"}, {"subtype", "init"}, {"parent_tool_use_id", "t"}});
  EXPECT_EQ(meta["_korvel_claude_compact_capable"], true);
  sr::note_compact_capability(meta, json{{"type", "system"}, {"subtype", "init"}});
  EXPECT_EQ(meta["_korvel_claude_compact_capable"], false);

  auto outcome_text = [](const sr::IdleCompactionOutcome& o) -> std::string {
    if (std::holds_alternative<sr::CompactionPending>(o)) return "pending";
    if (std::holds_alternative<sr::CompactionCompleted>(o)) return "completed";
    return std::get<sr::CompactionFailed>(o).text;
  };
  json boundary = {{"type", "system"}, {"subtype", "compact_boundary"}};
  json ok = {{"type", "result"}};
  json failed = {{"type", "result"}, {"is_error", true}};
  json c1 = {{"_korvel_claude_compact_boundary", false}, {"_korvel_claude_compact_generation", "g"}};
  EXPECT_EQ(outcome_text(sr::idle_compaction_outcome(c1, boundary)), "pending");
  EXPECT_EQ(outcome_text(sr::idle_compaction_outcome(c1, ok)), "completed");
  EXPECT_TRUE(c1["_korvel_claude_compact_generation"].is_null());
  json c2 = {{"_korvel_claude_compact_boundary", false}};
  EXPECT_EQ(outcome_text(sr::idle_compaction_outcome(c2, ok)), "Claude returned without a native compaction boundary");
  json c3 = {{"_korvel_claude_compact_boundary", true}};
  EXPECT_EQ(outcome_text(sr::idle_compaction_outcome(c3, failed)), "Claude idle compaction failed");

  sr::UnsolicitedInputs all{true, true, true, false};
  EXPECT_TRUE(sr::is_unsolicited_output(json{{"type", "assistant"}}, all));
  EXPECT_FALSE(sr::is_unsolicited_output(json{{"type", "user"}}, all));
  EXPECT_FALSE(sr::is_unsolicited_output(json{{"type", "assistant"}, {"parent_tool_use_id", "t"}}, all));
  all.control_turn = true;
  EXPECT_FALSE(sr::is_unsolicited_output(json{{"type", "assistant"}}, all));
}

TEST(ContextUsage, NormalisedUsageWithContextFigures) {
  EXPECT_EQ(base::json::dump(sr::normalize_usage(nullptr)), R"({"input_tokens":0})");
  json text = "x";
  EXPECT_EQ(base::json::dump(sr::normalize_usage(&text)), "{}");

  sr::ContextUsageTracker tracker;
  json assistant = {{"type", "assistant"},
                    {"message", {{"model", "m-a"}, {"usage", {{"input_tokens", 1000}, {"cache_read_input_tokens", 20000}}}}}};
  EXPECT_FALSE(sr::observe_context_usage(tracker, "e1", assistant));
  json sub = assistant;
  sub["parent_tool_use_id"] = "t";
  sub["message"]["usage"]["input_tokens"] = 5;
  sr::observe_context_usage(tracker, "e1", sub);
  json usage_in = {{"input_tokens", 1000}, {"cache_read_input_tokens", 20000}};
  json usage = sr::normalize_usage(&usage_in);
  EXPECT_EQ(usage["input_tokens"], 21000);
  json result = {{"modelUsage", {{"other", {{"contextWindow", 200000}}}}}};
  sr::add_context_usage(tracker, result, usage);
  EXPECT_EQ(usage["context_used_tokens"], 21000);
  EXPECT_EQ(usage["context_window_max"], 200000);

  json two = {{"modelUsage", {{"a", {{"contextWindow", 1}}}, {"b", {{"contextWindow", 2}}}}}};
  sr::add_context_usage(tracker, two, usage);
  EXPECT_TRUE(usage["context_window_max"].is_null());
  json zero = {{"modelUsage", {{"m-a", {{"contextWindow", 0}}}}}};
  sr::add_context_usage(tracker, zero, usage);
  EXPECT_TRUE(usage["context_window_max"].is_null());

  EXPECT_TRUE(sr::observe_context_usage(tracker, "e1", json{{"type", "system"}, {"subtype", "compact_boundary"}}));
  sr::add_context_usage(tracker, result, usage);
  EXPECT_TRUE(usage["context_used_tokens"].is_null());

  EXPECT_EQ(sr::result_model(std::string("<synthetic>"), json{{"modelUsage", {{"only", json::object()}}}}), "only");
  EXPECT_EQ(sr::result_model(std::string("<synthetic>"), two), std::nullopt);
  EXPECT_EQ(sr::result_model(std::string("m-a"), two), "m-a");
}

TEST(StaleSessionRetry, OnlyAResumedClaudeRunWithAUuidSessionIsRetriedOnce) {
  const std::string uuid = "5b1f6c7e-2a43-4d8e-9f10-7c2b3a4d5e6f";
  json meta = {{"adapter_type", "claude_cli"}, {"resume", true}, {"cli_session_id", uuid},
               {"is_prewarm", true}, {"prewarm_key", "k"}, {"model", "m"}};
  const std::string error = "NO CONVERSATION FOUND with session ID";
  auto payload = cr::stdout_reader_support::stale_session_retry(meta, "e1", error);
  ASSERT_TRUE(payload);
  EXPECT_EQ(base::json::dump(*payload),
            R"({"_stale_session_retry":true,"adapter_type":"claude_cli","cli_session_id":")" + uuid +
                R"(","execution_id":"e1","model":"m","resume":false})");
  struct Case {
    const char* name;
    json meta;
    std::string execution;
  };
  auto with = [&](const char* key, json value) {
    json m = meta;
    m[key] = std::move(value);
    return m;
  };
  const std::vector<Case> refused = {
      {"already retried", with("_stale_session_retry", true), "e1"},
      {"not resumed", with("resume", false), "e1"},
      {"session not a uuid", with("cli_session_id", "abc"), "e1"},
      {"other adapter", with("adapter_type", "codex_cli"), "e1"},
      {"warm-up", meta, "prewarm-1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cr::stdout_reader_support::stale_session_retry(c.meta, c.execution, error), std::nullopt);
  }
  EXPECT_EQ(cr::stdout_reader_support::stale_session_retry(meta, "e1", "rate limited"), std::nullopt);
}

TEST(ClaudeInitialize, McpReadinessAndControlRequestLines) {
  namespace ci = cr::claude_initialize;
  auto check = [](json payload, std::vector<std::string> names) -> std::string {
    auto r = ci::check_mcp_readiness(payload, names);
    if (!r) return r.error();
    return *r ? "ready" : "not ready";
  };
  EXPECT_EQ(check(json::object(), {}), "Claude MCP readiness response invalid");
  EXPECT_EQ(check(json(nullptr), {"a"}), "Claude MCP readiness response invalid");
  EXPECT_EQ(check(json{{"mcpServers", json::array()}}, {}), "ready");
  EXPECT_EQ(check(json{{"mcpServers", json::array()}}, {"a"}), "not ready");
  json servers = {{"mcpServers", {{{"name", "a"}, {"status", "pending"}}, {{"name", "b"}, {"status", "failed"}}}}};
  EXPECT_EQ(check(servers, {"a", "b"}), "Claude startup MCP server unavailable");
  json first_counts = {{"mcpServers", {{{"name", "a"}, {"status", "connected"}}, {{"name", "a"}, {"status", "failed"}}}}};
  EXPECT_EQ(check(first_counts, {"a"}), "ready");
  json needs_auth = {{"mcpServers", {{{"name", "a"}, {"status", "needs-auth"}}}}};
  EXPECT_EQ(check(needs_auth, {"a"}), "Claude startup MCP server unavailable");

  EXPECT_EQ(ci::control_request_line("stop_task", "r1", std::string("t9")),
            "{\"request\":{\"subtype\":\"stop_task\",\"task_id\":\"t9\"},\"request_id\":\"r1\",\"type\":\"control_request\"}\n");

  namespace tools = cr::claude_init_tools;
  json init = {{"type", "system"}, {"subtype", "init"}, {"tools", {"Agent", "Skill"}}};
  EXPECT_EQ(tools::missing_builtin_tools(init), (std::vector<std::string>{"SendMessage", "Bash"}));
  init["parent_tool_use_id"] = "t";
  EXPECT_EQ(tools::missing_builtin_tools(init), std::nullopt);
}

TEST(ClaudeNative, ParentIdentityAndForwardPrompt) {
  namespace cn = cr::claude_native;
  cr::RuntimeEntry entry;
  entry.cli_session_id = "s1";
  entry.metadata = {{"model", "m1"}, {"project_id", "p"}};
  EXPECT_TRUE(cn::parent_identity_matches(entry, json{{"cli_session_id", "s1"}, {"model", "m1"}, {"project_id", "p"}}));
  EXPECT_FALSE(cn::parent_identity_matches(entry, json{{"cli_session_id", "s1"}, {"model", "m2"}, {"project_id", "p"}}));
  EXPECT_FALSE(cn::parent_identity_matches(
      entry, json{{"cli_session_id", "s1"}, {"runtime_session_id", "r"}, {"model", "m1"}, {"project_id", "p"}}));
  entry.runtime_session_id = "r";
  EXPECT_TRUE(cn::parent_identity_matches(
      entry, json{{"cli_session_id", "s1"}, {"runtime_session_id", "r"}, {"model", "m1"}, {"project_id", "p"}}));
  EXPECT_FALSE(cn::runtime_still_running(entry));  // no child

  EXPECT_EQ(cn::forward_instruction_prompt("w1", "   ").error(), "Native child identity and message are required");
  EXPECT_EQ(*cn::forward_instruction_prompt("w1", " hi "),
            std::string(cn::kForwardPromptText) + "\n{\"message\":\" hi \",\"to\":\"w1\"}");
  EXPECT_EQ(cn::single_text_block(json::array({{{"type", "text"}, {"text", "a"}}})), "a");
  EXPECT_EQ(cn::single_text_block(json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}})),
            std::nullopt);
}

TEST(NativeSubagentEvents, OneShapeForBaseMessageAndStoppedEvents) {
  namespace h = cr::claude_native_history;
  EXPECT_EQ(base::json::dump(h::native_subagent_event("w1", std::nullopt, "status", std::string(256, 'm'))),
            R"({"event":"status","native_capabilities":{"capacity_accounting":"unverified","release":"unverified","resume_after_release":"unverified","run_correlation":"unavailable"},"native_event_contract":1,"native_id":"w1","occupancy":{"evidence":"unavailable","scope":"provider_runtime","state":"unknown"},"parent_native_id":null,"provider":"claude","type":"native_subagent"})");
  auto with_model = h::native_subagent_event("w1", std::string(""), "status", std::string("opus"));
  EXPECT_EQ(with_model["parent_native_id"], "");
  EXPECT_EQ(with_model["model_source"], "observed");
  auto message = h::native_subagent_message_event("w1", std::string("p"), "tu1", "m1", "done");
  EXPECT_EQ(base::json::dump(message["message"]), R"({"final":true,"id":"m1","role":"assistant","text":"done"})");
  EXPECT_EQ(message["tool_use_id"], "tu1");
  auto [execution, stopped] = h::stopped_worker_event({"w1", "p", "exec-9", std::nullopt, std::nullopt, "claude", ""});
  EXPECT_EQ(execution, "exec-9");
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(stopped["interruption"], "parent_session_ended");
  EXPECT_FALSE(stopped.contains("tool_use_id"));
  EXPECT_FALSE(stopped.contains("native_run_id"));
}

}  // namespace claude_stream_lines_test
