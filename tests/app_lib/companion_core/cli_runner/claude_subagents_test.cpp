// Claude Code's own sub-agents: the tracker's rules on interleaved lines, tool activity, paced
// streamed text (on a manual steady clock), context figures and the service's SendMessage
// controls with their receipts.
#include <gtest/gtest.h>

#include <tuple>

#include "app_lib/companion_core/cli_runner/claude_subagents.hpp"

namespace claude_subagents_test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace cn = app_lib::companion_core::cli_runner::claude_native;

json started(const std::string& task, const std::string& tool) {
  return {{"type", "system"}, {"subtype", "task_started"}, {"task_id", task}, {"task_type", "local_agent"},
          {"tool_use_id", tool}, {"session_id", "root-1"}};
}
json status(const std::string& task, const std::string& value, const std::string& subtype = "task_notification") {
  return {{"type", "system"}, {"subtype", subtype}, {"task_id", task}, {"status", value}};
}
json sub_assistant(const std::string& tool, const std::string& id, const std::string& text) {
  return {{"type", "assistant"},
          {"parent_tool_use_id", tool},
          {"message", {{"id", id}, {"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
}
std::vector<std::string> names(const std::optional<std::vector<json>>& events) {
  std::vector<std::string> out;
  if (!events) return {"<not claimed>"};
  for (const auto& e : *events) {
    std::string row = e["event"].get<std::string>();
    if (e.contains("status")) row += ":" + e["status"].get<std::string>();
    if (e.contains("message")) row += ":" + e["message"]["text"].get<std::string>();
    out.push_back(row);
  }
  return out;
}

TEST(ClaudeSubagentTracker, StartsHoldsReplaysAndAnswersOnce) {
  cn::ClaudeSubagentTracker t;
  // Not a local agent and no parent tool use: the parent's line.
  json other = started("x", "tool-x");
  other["task_type"] = "remote";
  EXPECT_EQ(cn::track_subagent_event(t, other), std::nullopt);
  // A sub-agent line before its start is held and replayed after the started event.
  EXPECT_EQ(names(cn::track_subagent_event(t, sub_assistant("tool-1", "m1", "early"))), std::vector<std::string>{});
  EXPECT_EQ(names(cn::track_subagent_event(t, started("a1", "tool-1"))),
            (std::vector<std::string>{"started:running", "message:early"}));
  EXPECT_EQ(names(cn::track_subagent_event(t, started("a1", "tool-1"))), std::vector<std::string>{});  // duplicate
  EXPECT_EQ(t.task_parents.at("a1"), "root-1");
  // Two text blocks join with a line feed; a later message id starts the answer again.
  json two = sub_assistant("tool-1", "m2", "one");
  two["message"]["content"].push_back({{"type", "text"}, {"text", "two"}});
  EXPECT_EQ(names(cn::track_subagent_event(t, two)), std::vector<std::string>{"message:one\ntwo"});
  EXPECT_EQ(names(cn::track_subagent_event(t, status("a1", "completed"))),
            (std::vector<std::string>{"message:one\ntwo", "status:completed"}));
  EXPECT_EQ(names(cn::track_subagent_event(t, status("a1", "completed"))), std::vector<std::string>{"status:completed"});
  EXPECT_EQ(names(cn::track_subagent_event(t, status("a1", "x", "task_progress"))), std::vector<std::string>{});
  EXPECT_TRUE(t.active_tasks.empty());
  // Any status short of an end is late progress once the task completed, "running" included;
  // after a stop, "running" makes the task active again.
  EXPECT_EQ(names(cn::track_subagent_event(t, status("a1", "running", "task_updated"))), std::vector<std::string>{});
  (void)cn::track_subagent_event(t, started("a2", "tool-2"));
  EXPECT_EQ(names(cn::track_subagent_event(t, status("a2", "stopped"))), std::vector<std::string>{"status:stopped"});
  EXPECT_FALSE(t.active_tasks.contains("a2"));
  EXPECT_EQ(names(cn::track_subagent_event(t, status("a2", "running", "task_updated"))),
            std::vector<std::string>{"status:running"});
  EXPECT_TRUE(t.active_tasks.contains("a2"));
}

TEST(ClaudeSubagentTracker, SummaryAnswerStatusRunsAndRestoredStops) {
  cn::ClaudeSubagentTracker t;
  (void)cn::track_subagent_event(t, started("a1", "tool-1"));
  EXPECT_EQ(names(cn::track_subagent_event(t, status("a1", "completed"))), std::vector<std::string>{"status:completed"});
  json with_summary = status("a1", "completed");
  with_summary["summary"] = "Done.";
  auto events = cn::track_subagent_event(t, with_summary);
  ASSERT_EQ(names(events), (std::vector<std::string>{"message:Done.", "status:completed"}));
  EXPECT_EQ((*events)[0]["message"]["id"].get<std::string>().substr(0, 8), "summary:");
  EXPECT_EQ((*events)[0]["message"]["id"].get<std::string>().size(), 8u + 64u);
  EXPECT_EQ((*events)[0]["message"]["final"], true);

  // A status line of another run of the task yields nothing.
  json foreign = status("a1", "running", "task_updated");
  foreign["tool_use_id"] = "tool-other";
  EXPECT_EQ(names(cn::track_subagent_event(t, foreign)), std::vector<std::string>{});

  // A restored sub-agent stopped without tool use id: the parent session ended.
  json metadata = {{"_native_subagent_restored", {{"r1", {{"parent_native_id", "root-0"}, {"tool_use_id", "tool-r"}}},
                                                  {"r2", {{"parent_native_id", ""}}}}}};
  (void)cn::collect_subagent_events(t, metadata, "exec-1", json::object());
  EXPECT_TRUE(t.restored_tasks.contains("r1"));
  EXPECT_FALSE(t.task_parents.contains("r2"));
  auto stopped = cn::track_subagent_event(t, status("r1", "stopped"));
  ASSERT_EQ(names(stopped), std::vector<std::string>{"status:stopped"});
  EXPECT_EQ((*stopped)[0]["interruption"], "parent_session_ended");
  EXPECT_EQ((*stopped)[0]["tool_use_id"], "tool-r");
}

TEST(ClaudeSubagentTracker, HeldLinesAreCappedAtOneThousand) {
  cn::ClaudeSubagentTracker t;
  for (int i = 0; i < 1001; ++i) (void)cn::track_subagent_event(t, sub_assistant("tool-9", "m" + std::to_string(i), "x"));
  EXPECT_EQ(t.held_events["tool-9"].size(), 1000u);
}

TEST(ToolActivity, DescriptionsAndInputs) {
  const json input = {{"x", 1}};
  struct Case {
    std::string name;
    bool finished;
    std::optional<json> input;
    json tool_input;  // "absent" when the key must be missing
  };
  const std::vector<Case> cases = {
      {"Bash", false, input, nullptr},
      {"mcp__korvel__desktop_click", false, input, input},
      {"mcp__korvel__DESKTOP_PASTE_TEXT", false, input, nullptr},
      {"korvel_call_tool", false, json("text"), nullptr},
      {"desktop_click", true, input, "absent"},
      {"Bash", false, std::nullopt, "absent"},
  };
  for (const auto& c : cases) {
    json m = cn::describe_tool_activity("call-1", c.name, c.finished, c.input);
    EXPECT_EQ(m["id"], "tool:call-1");
    EXPECT_EQ(m["text"], (c.finished ? "Finished " : "Using ") + c.name);
    if (c.tool_input == "absent") EXPECT_FALSE(m.contains("tool_input")) << c.name;
    else EXPECT_EQ(m["tool_input"], c.tool_input) << c.name;
  }
  // 8,192 bytes of compact JSON are copied, one more are not.
  json big = {{"k", std::string(8192 - 8, 'a')}};
  EXPECT_EQ(cn::describe_tool_activity("c", "desktop_x", false, big)["tool_input"], big);
  big["k"] = std::string(8192 - 7, 'a');
  EXPECT_EQ(cn::describe_tool_activity("c", "desktop_x", false, big)["tool_input"], nullptr);
  // 300 characters are cut to 200 in the text, never in the id.
  std::string longname(300, 'n');
  json cut = cn::describe_tool_activity(std::string(250, 'i'), longname, false, std::nullopt);
  EXPECT_EQ(cut["tool_name"], std::string(200, 'n'));
  EXPECT_EQ(cut["id"].get<std::string>().size(), 255u);

  // A result is named after the call seen earlier; an unseen one is "tool".
  app_lib::companion_core::cli_runner::stdout_reader::SubagentStreamState state;
  (void)cn::tool_activity_message(state, "t1", std::string("Read"), false, std::nullopt);
  EXPECT_EQ(cn::tool_activity_message(state, "t1", std::nullopt, true, std::nullopt)["text"], "Finished Read");
  EXPECT_EQ(cn::tool_activity_message(state, "t2", std::nullopt, true, std::nullopt)["text"], "Finished tool");
  for (int i = 0; i < 198; ++i) (void)cn::tool_activity_message(state, "f" + std::to_string(i), std::string("F"), false, std::nullopt);
  ASSERT_EQ(state.tool_names.size(), 200u);
  (void)cn::tool_activity_message(state, "t1", std::string("Read"), false, std::nullopt);
  EXPECT_EQ(state.tool_names.size(), 200u);  // known id: kept
  (void)cn::tool_activity_message(state, "new", std::string("N"), false, std::nullopt);
  EXPECT_EQ(state.tool_names.size(), 1u);  // new id with a full memory: cleared first
}

TEST(SubagentStreamText, PacedPartialsBlocksAndToolStarts) {
  cn::ClaudeSubagentTracker t;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  t.now = [&] { return now; };
  auto ev = [](json event) { return json{{"type", "stream_event"}, {"event", std::move(event)}}; };
  auto delta = [&](int index, const std::string& text) {
    return ev({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
  };
  EXPECT_TRUE(cn::subagent_stream_messages(t, "a1", delta(0, "x")).empty());  // before message_start
  EXPECT_TRUE(cn::subagent_stream_messages(t, "a1", ev({{"type", "message_start"}, {"message", {{"id", "m1"}}}})).empty());
  auto first = cn::subagent_stream_messages(t, "a1", delta(0, "Hel"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (json{{"id", "m1"}, {"role", "assistant"}, {"text", "Hel"}, {"final", false}}));
  now += 99ms;
  EXPECT_TRUE(cn::subagent_stream_messages(t, "a1", delta(0, "lo")).empty());
  now += 1ms;
  auto second = cn::subagent_stream_messages(
      t, "a1", ev({{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "text"}, {"text", "!"}}}}));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["text"], "Hello!");
  // A new text block start for an existing index replaces its text.
  now += 100ms;
  auto replaced = cn::subagent_stream_messages(
      t, "a1", ev({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", "Bye"}}}}));
  EXPECT_EQ(replaced.at(0)["text"], "Bye!");
  auto tool = cn::subagent_stream_messages(
      t, "a1",
      ev({{"type", "content_block_start"}, {"index", 2}, {"content_block", {{"type", "tool_use"}, {"id", "tu"}, {"name", "Grep"}}}}));
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_EQ(tool[0]["text"], "Using Grep");
  EXPECT_FALSE(tool[0].contains("tool_input"));
}

// Text the pacing held back reaches the service as the message's final text once its task comes
// to rest; text that the task's own assistant message carried is not sent again.
TEST(SubagentStreamText, HeldTextIsHandedOnAsFinalWhenTheTaskComesToRest) {
  cn::ClaudeSubagentTracker t;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  t.now = [&] { return now; };
  auto ev = [](json event) { return json{{"type", "stream_event"}, {"event", std::move(event)}}; };
  auto delta = [&](const std::string& text) {
    return ev({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
  };
  for (const auto& [task, tool, message] : {std::tuple{"a1", "tool-1", "m1"}, std::tuple{"a2", "tool-2", "m2"}}) {
    (void)cn::track_subagent_event(t, started(task, tool));
    (void)cn::subagent_stream_messages(t, task, ev({{"type", "message_start"}, {"message", {{"id", message}}}}));
    EXPECT_EQ(cn::subagent_stream_messages(t, task, delta("Hel")).size(), 1u);
    EXPECT_TRUE(cn::subagent_stream_messages(t, task, delta("lo")).empty());  // held by the pacing
  }
  (void)cn::track_subagent_event(t, sub_assistant("tool-2", "m2", "Hello"));
  now += 10ms;
  auto rest = cn::track_subagent_event(t, status("a1", "stopped"));
  ASSERT_EQ(names(rest), (std::vector<std::string>{"message:Hello", "status:stopped"}));
  EXPECT_EQ((*rest)[0]["message"], (json{{"id", "m1"}, {"role", "assistant"}, {"text", "Hello"}, {"final", true}}));
  EXPECT_EQ(names(cn::track_subagent_event(t, status("a2", "stopped"))), std::vector<std::string>{"status:stopped"});
}

TEST(SubagentContextUsage, SumsResetsAndWindows) {
  cn::SubagentUsageTracker u;
  auto line = [](json usage, const std::string& model = "m") {
    return json{{"message", {{"model", model}, {"usage", std::move(usage)}}}};
  };
  EXPECT_EQ(cn::observe_subagent_usage(u, "a", json{{"message", {{"usage", 3}}}}), std::nullopt);
  auto c = cn::observe_subagent_usage(u, "a", line({{"input_tokens", 1000}, {"cache_read_input_tokens", 20000}}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->used_tokens, 21000u);
  EXPECT_EQ(cn::observe_subagent_usage(u, "a", line({{"input_tokens", 1000}, {"cache_read_input_tokens", 20000}})),
            std::nullopt);
  EXPECT_EQ(cn::observe_subagent_usage(u, "a", line({{"input_tokens", 1.5}}))->used_tokens, std::nullopt);
  auto saturated = cn::observe_subagent_usage(
      u, "a", line({{"input_tokens", UINT64_MAX}, {"cache_creation_input_tokens", 5}}));
  EXPECT_EQ(saturated->used_tokens, UINT64_MAX);
  auto windows = cn::subagent_context_windows(u, json{{"modelUsage", {{"m", {{"contextWindow", 200000}}}}}});
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].context_window, 200000u);
  EXPECT_EQ(cn::observe_subagent_usage(u, "a", line({{"input_tokens", 1}}, "other"))->context_window, std::nullopt);
  EXPECT_TRUE(cn::reset_context_usage(u, "a"));
  EXPECT_FALSE(cn::reset_context_usage(u, "a"));
}

// The parent's SendMessage calls: messages, control receipts and their statuses.
struct ControlRun {
  cn::ClaudeSubagentTracker t;
  json metadata;
  ControlRun() {
    metadata = {{"_native_subagent_restored", {{"r1", {{"parent_native_id", "root"}}}, {"r2", {{"parent_native_id", "root"}}}}},
                {"_native_subagent_controls", {{"req-1", {{"native_id", "r1"}, {"text", "go"}}}}}};
  }
  std::vector<json> send(const std::string& id, const std::string& to, json input) {
    input["to"] = to;
    json line = {{"type", "assistant"},
                 {"message", {{"content", json::array({{{"type", "tool_use"}, {"name", "SendMessage"}, {"id", id}, {"input", input}}})}}}};
    return cn::collect_subagent_events(t, metadata, "exec-1", line).events;
  }
  std::vector<json> result(const std::string& id, json block) {
    block["type"] = "tool_result";
    block["tool_use_id"] = id;
    json line = {{"type", "user"}, {"message", {{"content", json::array({block})}}}};
    return cn::collect_subagent_events(t, metadata, "exec-1", line).events;
  }
};

TEST(SubagentControls, MessagesAndReceipts) {
  {
    ControlRun r;
    EXPECT_TRUE(r.send("s0", "unknown", {{"message", "hi"}}).empty());
    EXPECT_TRUE(r.send("s1", "r1", {{"message", "   "}}).empty());
    auto sent = r.send("s2", "r1", {{"message", "hi"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["message"], (json{{"id", "send:s2"}, {"request_id", "send:s2"}, {"role", "user"},
                                        {"text", "hi"}, {"final", false}}));
    EXPECT_TRUE(r.metadata["_native_subagent_controls"].contains("req-1"));
    // A control for another task or another text records nothing.
    EXPECT_TRUE(r.send("s3", "r2", {{"message", "go"}, {"summary", "Korvel request req-1"}}).empty());
    EXPECT_TRUE(r.send("s4", "r1", {{"message", "stop"}, {"summary", "Korvel request req-1"}}).empty());
    EXPECT_TRUE(r.t.pending_controls.empty());
  }
  struct Case {
    json block;
    bool for_r2;
    std::string status;
    std::string delivery;
    std::string error;
  };
  const std::string queued = R"({"success":true,"message":"Message queued for delivery to r1"})";
  const std::vector<Case> cases = {
      {{{"is_error", true}, {"content", ""}}, false, "failed", "unknown", "Native SendMessage rejected the instruction"},
      {{{"is_error", true}, {"content", std::string(3000, 'e')}}, false, "failed", "unknown", std::string(2000, 'e')},
      {{{"content", queued}}, false, "accepted", "live", ""},
      {{{"content", json::array({{{"type", "text"}, {"text", R"({"resumedAgentId":"r1","message":""})"}}})}}, false,
       "accepted", "resumed", ""},
      {{{"content", "plain words"}}, false, "delivery_unknown", "unknown",
       "Native SendMessage receipt did not name the restored child"},
  };
  for (const auto& c : cases) {
    ControlRun r;
    ASSERT_TRUE(r.send("s9", "r1", {{"message", "go"}, {"summary", "Korvel request req-1"}}).empty());
    auto events = r.result("s9", c.block);
    ASSERT_EQ(events.size(), 1u) << c.block;
    EXPECT_EQ(events[0]["event"], "control_result");
    EXPECT_EQ(events[0]["request_id"], "req-1");
    EXPECT_EQ(events[0]["status"], c.status) << c.block;
    EXPECT_EQ(events[0]["delivery"], c.delivery) << c.block;
    if (c.error.empty()) EXPECT_FALSE(events[0].contains("error"));
    else EXPECT_EQ(events[0]["error"], c.error);
    EXPECT_FALSE(r.metadata["_native_subagent_controls"].contains("req-1"));
  }
}

}  // namespace claude_subagents_test
