// The pure pieces of direct sessions: progress labels, the OpenCode readers and event mapping,
// the Claude transcript mapping, stream lines and background tasks, the JSON-RPC id counter.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "app_lib/companion_core/direct_session_attachments.hpp"
#include "app_lib/companion_core/direct_session_claude_transcript.hpp"
#include "app_lib/companion_core/direct_session_launch.hpp"
#include "app_lib/companion_core/direct_session_opencode.hpp"
#include "app_lib/companion_core/direct_session_opencode_events.hpp"
#include "app_lib/companion_core/direct_session_opencode_guard.hpp"
#include "app_lib/companion_core/direct_session_opencode_model.hpp"
#include "app_lib/companion_core/direct_session_progress.hpp"
#include "app_lib/companion_core/direct_session_transport.hpp"
#include "app_lib/companion_core/direct_session_turns.hpp"
#include "peers/scoped_env.hpp"

namespace direct_session_parts_test {

using nlohmann::json;
namespace cc = app_lib::companion_core;
namespace dp = cc::direct_session_progress;
namespace ev = cc::direct_session_opencode_events;
namespace oc = cc::direct_session_opencode;
namespace ct = cc::direct_session_claude_transcript;
namespace cp = cc::direct_session_claude_pump;
using Kind = ev::OpenCodeEventClass::Kind;

TEST(DirectSessionProgress, ToolUsesAndCodexItemsGiveTheirLabels) {
  struct Case {
    std::string tool;
    json input;
    json payload;
  };
  const std::string long_command(200, 'x');
  const std::vector<Case> cases = {
      {"Read", {{"file_path", "  C:\\src\\main.rs  "}},
       {{"text", "Reading main.rs"}, {"label", {{"key", "progress.reading"}, {"args", {{"file", "main.rs"}}}}}}},
      {"Edit", json::object(), {{"text", "Using Edit"}, {"label", {{"key", "progress.using_tool"}, {"args", {{"tool", "Edit"}}}}}}},
      {"Bash", {{"description", " List files "}, {"command", "ls"}}, {{"text", "List files"}}},
      {"Bash", {{"command", long_command}},
       {{"text", "Running " + std::string(60, 'x') + "\u2026"},
        {"label", {{"key", "progress.running"}, {"args", {{"command", std::string(60, 'x') + "\u2026"}}}}}}},
      {"LS", json(), {{"text", "Searching the code"}, {"label", {{"key", "progress.searching_code"}}}}},
      {"WebSearch", json(), {{"text", "Searching the web"}, {"label", {{"key", "progress.searching_web"}}}}},
      {"", json(), {{"text", "Using"}, {"label", {{"key", "progress.using_tool"}, {"args", {{"tool", ""}}}}}}},
      {"write", {{"path", "src/"}}, {{"text", "Editing src"}, {"label", {{"key", "progress.editing"}, {"args", {{"file", "src"}}}}}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cc::direct_session_pump::progress_event(dp::progress_label(c.tool, c.input)), c.payload) << c.tool;

  EXPECT_EQ(dp::codex_item_progress(json{{"type", "fileChange"}, {"changes", json::array({json::object()})}})->text,
            "Editing files");
  EXPECT_EQ(dp::codex_item_progress(json{{"type", "commandExecution"},
                                         {"command", "rg foo"},
                                         {"commandActions", json::array({{{"type", "search"}}, {{"type", "search"}}})}})
                ->key,
            "progress.running");
  EXPECT_EQ(dp::codex_item_progress(
                json{{"type", "commandExecution"}, {"commandActions", json::array({{{"type", "read"}, {"path", "/a/b.c"}}})}})
                ->text,
            "Reading b.c");
  EXPECT_FALSE(dp::codex_item_progress(json{{"type", "mcpToolCall"}, {"tool", "  "}}));
  EXPECT_FALSE(dp::codex_item_progress(json{{"type", "agentMessage"}}));
  EXPECT_EQ(dp::truncate_with_ellipsis(std::string(120, 'a'), 120), std::string(120, 'a'));
  EXPECT_EQ(dp::truncate_with_ellipsis(std::string(121, 'a'), 120), std::string(120, 'a') + "\u2026");
  EXPECT_EQ(dp::make_label("k", "A {missing} b", {}).text, "A  b");
}

TEST(DirectSessionOpenCode, StatusHoldModelAndBodyReaders) {
  const json sessions{{"sessions", json::array({{{"id", "s1"}, {"status", {{"type", "idle"}}}},
                                                {{"id", "s2"}, {"status", {{"type", "retry"}}}},
                                                {{"sessionID", "s3"}, {"status", "idle"}},
                                                {{"id", "s4"}}})}};
  EXPECT_FALSE(oc::status_is_busy(sessions, "s1"));
  EXPECT_TRUE(oc::status_is_busy(sessions, "s2"));
  EXPECT_FALSE(oc::status_is_busy(sessions, "s3"));
  EXPECT_TRUE(oc::status_is_busy(sessions, "s4"));
  EXPECT_FALSE(oc::status_is_busy(sessions, "nobody"));
  // The server's own form: a map from session id to the state of the sessions that are not idle.
  EXPECT_TRUE(oc::status_is_busy(json{{"s2", {{"type", "busy"}}}}, "s2"));
  EXPECT_TRUE(oc::status_is_busy(json{{"s2", {{"type", "retry"}, {"attempt", 1}}}}, "s2"));
  EXPECT_FALSE(oc::status_is_busy(json{{"s2", {{"type", "idle"}}}}, "s2"));
  EXPECT_FALSE(oc::status_is_busy(json{{"s2", {{"type", "busy"}}}}, "s1"));
  EXPECT_FALSE(oc::status_is_busy(json::object(), "s1"));

  const std::int64_t now = 10'000'000;
  auto messages = [](json info) { return json::array({{{"info", {{"role", "user"}}}}, {{"info", std::move(info)}}}); };
  namespace g = cc::direct_session_opencode_guard;
  EXPECT_TRUE(g::holds_session(messages({{"role", "assistant"}, {"time", {{"created", now - 7'199'999}}}, {"error", nullptr}}), now));
  EXPECT_FALSE(g::holds_session(messages({{"role", "assistant"}, {"time", {{"created", now - 7'200'000}}}}), now));
  EXPECT_FALSE(g::holds_session(messages({{"role", "assistant"}, {"time", {{"created", now}, {"completed", now}}}}), now));
  EXPECT_FALSE(g::holds_session(messages({{"role", "assistant"}, {"time", {{"created", now}}}, {"error", json::object()}}), now));
  EXPECT_FALSE(g::holds_session(json::object(), now));

  namespace m = cc::direct_session_opencode_model;
  EXPECT_EQ(m::parse_model_line("  openai | gpt|x \n"), (m::OpenCodeModelRef{"openai", "gpt|x"}));
  EXPECT_FALSE(m::parse_model_line("|"));
  EXPECT_FALSE(m::parse_model_line("no bar"));
  EXPECT_FALSE(m::requested_model(json{{"model", {{"provider_id", " "}, {"model_id", "m"}}}}));
  EXPECT_EQ(m::requested_model(json{{"model", {{"provider_id", " p"}, {"model_id", "m"}}}}), (m::OpenCodeModelRef{" p", "m"}));
  EXPECT_EQ(base::async::default_runtime().block_on(m::last_used_model(
                json{{"model_explicit", true}, {"model", {{"provider_id", "p"}, {"model_id", "m"}}}}, "", base::async::real_clock())),
            (m::OpenCodeModelRef{"p", "m"}));
  namespace rq = cc::direct_session_opencode_requests;
  EXPECT_EQ(rq::prompt_body("hi", std::nullopt), (json{{"parts", json::array({{{"text", "hi"}, {"type", "text"}}})}}));
  EXPECT_EQ(rq::prompt_body("hi", m::OpenCodeModelRef{"p", "m"})["model"], (json{{"modelID", "m"}, {"providerID", "p"}}));
  EXPECT_EQ(oc::serve_args(8080), (std::vector<std::string>{"serve", "--port", "8080"}));
  EXPECT_EQ(oc::address("http://127.0.0.1:1", {"session", "a/b ?", "abort"}), "http://127.0.0.1:1/session/a%2Fb%20%3F/abort");
}

TEST(DirectSessionOpenCode, EventsAreReadAndClassifiedPerThread) {
  EXPECT_EQ(ev::event_data("event: x\ndata: {\"a\":\r\ndata: 1}\ndata:no-space"), "{\"a\":\n1}");
  auto part = [](json p) {
    p["sessionID"] = "t1";
    return json{{"type", "message.part.updated"}, {"properties", {{"part", std::move(p)}}}};
  };
  struct Case {
    json event;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"type", "session.idle"}, {"properties", {{"sessionID", "t1"}}}}, Kind::SessionIdle, ""},
      {{{"type", "session.idle"}, {"properties", {{"sessionID", "t2"}}}}, Kind::Other, ""},
      {{{"type", "session.status"}, {"properties", {{"sessionID", "t1"}, {"status", {{"type", "retry"}}}}}}, Kind::SessionBusy, ""},
      {{{"type", "session.status"}, {"properties", {{"sessionID", "t1"}, {"status", {{"type", "idle"}}}}}}, Kind::SessionIdle, ""},
      {{{"type", "session.error"}, {"properties", {{"sessionID", "t1"}, {"error", {{"name", "MessageAbortedError"}}}}}},
       Kind::SessionFailed, "Turn stopped."},
      {{{"type", "session.error"}, {"properties", {{"sessionID", "t1"}, {"error", {{"message", "boom"}}}}}}, Kind::SessionFailed, "boom"},
      {{{"type", "session.error"}, {"properties", {{"sessionID", "t1"}}}}, Kind::SessionFailed, "OpenCode turn failed."},
      {{{"type", "permission.asked"}, {"properties", {{"sessionID", "t1"}, {"id", "perm-1"}}}}, Kind::PermissionAsked, "perm-1"},
      {part({{"type", "text"}, {"text", "hello"}}), Kind::TextPart, "hello"},
      {part({{"type", "text"}, {"text", "hello"}, {"role", "user"}}), Kind::Other, ""},
      {part({{"type", "text"}, {"text", ""}}), Kind::Other, ""},
      {part({{"type", "tool"}, {"id", "p1"}, {"tool", "read"}, {"state", {{"status", "running"}, {"input", {{"filePath", "/x/y.txt"}}}}}}),
       Kind::ToolRunning, "p1"},
      {part({{"type", "tool"}, {"id", "p1"}, {"tool", "read"}, {"state", {{"status", "completed"}}}}), Kind::Other, ""},
      {{{"type", "message.part.delta"}, {"properties", {{"sessionID", "t1"}}}}, Kind::Other, ""},
  };
  for (const auto& c : cases) {
    auto cls = ev::classify_event(c.event, "t1");
    EXPECT_EQ(cls.kind, c.kind) << c.event.dump();
    EXPECT_EQ(cls.text, c.text) << c.event.dump();
  }
}

// The thread's state after each event, with the frames going nowhere (no link).
TEST(DirectSessionOpenCode, AFailedTurnsTextNeverOpensTheNextTurnsReply) {
  cc::direct_session_transport::DirectSessionContext ctx{cc::ws_client::sender::make_ws_sender(), nullptr};
  auto& rt = base::async::default_runtime();
  auto state = [&]() {
    return rt.block_on([]() -> boost::asio::awaitable<oc::OpenCodeThreadState> {
      auto& table = oc::thread_table();
      auto locking = table.mutex.lock();
      auto guard = co_await std::move(locking);
      co_return table.threads.at("t-fail");
    }());
  };
  rt.block_on([]() -> boost::asio::awaitable<void> {
    auto& table = oc::thread_table();
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    oc::OpenCodeThreadState state;
    state.cwd = "/repo";
    state.busy = true;
    table.threads["t-fail"] = std::move(state);
  }());
  auto text = [](std::string t, std::string part = "p0", std::string message = "m0") {
    return json{{"type", "message.part.updated"},
                {"properties", {{"part", {{"sessionID", "t-fail"}, {"type", "text"}, {"text", std::move(t)},
                                          {"id", std::move(part)}, {"messageID", std::move(message)}}}}}};
  };
  rt.block_on(ev::handle_event(text("half an answer"), ctx));
  EXPECT_EQ(state().full_text, "half an answer");
  rt.block_on(ev::handle_event(json{{"type", "session.error"}, {"properties", {{"sessionID", "t-fail"}}}}, ctx));
  EXPECT_FALSE(state().busy);
  EXPECT_EQ(state().full_text, "");
  rt.block_on(ev::handle_event(json{{"type", "session.status"}, {"properties", {{"sessionID", "t-fail"}, {"status", {{"type", "busy"}}}}}}, ctx));
  // The user's own prompt part is not the reply; a part sent again as it grows counts once.
  rt.block_on(ev::handle_event(json{{"type", "message.updated"},
                                    {"properties", {{"info", {{"id", "m-user"}, {"role", "user"}, {"sessionID", "t-fail"}}}}}},
                               ctx));
  rt.block_on(ev::handle_event(text("the prompt", "p-user", "m-user"), ctx));
  rt.block_on(ev::handle_event(text("ne", "p1", "m1"), ctx));
  rt.block_on(ev::handle_event(text("next", "p1", "m1"), ctx));
  rt.block_on(ev::handle_event(text(" part", "p2", "m1"), ctx));
  EXPECT_TRUE(state().busy);
  EXPECT_EQ(state().full_text, "next part");
  rt.block_on([]() -> boost::asio::awaitable<void> {
    auto& table = oc::thread_table();
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    table.threads.erase("t-fail");
  }());
}

TEST(DirectSessionCodex, RequestIdsAreProcessWideAndNoRequestWaitsForEver) {
  base::async::TestLoop loop;
  cc::direct_session_transport::reset_rpc_ids();
  auto channel = base::async::make_unbounded_channel<json>(loop.executor());
  cc::direct_session_transport::CodexWriter writer{cc::cli_runner::codex_transport::WriterQueue(channel),
                                                   std::make_shared<cc::direct_session_transport::PendingReplies>()};
  auto task = loop.spawn(cc::direct_session_transport::app_server_request(writer, "thread/resume", json::object(), loop.clock()));
  auto queued = channel->try_receive([](auto, json) {});
  EXPECT_TRUE(queued);
  EXPECT_FALSE(task.done());
  loop.advance(std::chrono::seconds(10));
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get(), std::unexpected(std::string("thread/resume timed out")));
  EXPECT_EQ(cc::direct_session_transport::next_rpc_id(), 10001u);

  writer.queue.close();
  auto gone = loop.spawn(cc::direct_session_transport::app_server_request(writer, "turn/start", json::object(), loop.clock()));
  loop.drain();
  ASSERT_TRUE(gone.done());
  EXPECT_EQ(gone.get(), std::unexpected(std::string("app-server writer gone")));
}

TEST(DirectSessionCodex, ParamsAndChildEnvironment) {
  using namespace cc::direct_session_launch;
  EXPECT_EQ(thread_start_params("/r", std::nullopt),
            (json{{"approvalPolicy", "on-request"}, {"approvalsReviewer", "auto_review"}, {"cwd", "/r"},
                  {"experimentalRawEvents", true}, {"sandbox", "workspace-write"}, {"threadSource", "user"}}));
  EXPECT_FALSE(requested_codex_model(json{{"model", " "}}));
  EXPECT_EQ(requested_codex_model(json{{"model", " m "}}), " m ");
  EXPECT_EQ(turn_start_params("t", "hi", std::nullopt),
            (json{{"input", json::array({{{"text", "hi"}, {"type", "text"}}})}, {"threadId", "t"}}));
  EXPECT_EQ(resume_params("t")["threadId"], "t");
  peers::ScopedEnv a("KORVEL_X", "1"), b("CODEX_HOME", "/c"), c("KORVEL", "kept"), d("korvel_low", "kept");
  auto cmd = child_env("/bin/codex");
  EXPECT_EQ(cmd.env_changes.at("KORVEL_X"), std::nullopt);
  EXPECT_EQ(cmd.env_changes.at("CODEX_HOME"), std::nullopt);
  EXPECT_FALSE(cmd.env_changes.contains("KORVEL"));
  EXPECT_FALSE(cmd.env_changes.contains("korvel_low"));
  EXPECT_FALSE(cmd.env_changes.contains("PATH"));
  using cc::direct_session_turns::is_active_writer_error;
  EXPECT_TRUE(is_active_writer_error("Thread Already Has An Active turn"));
  EXPECT_FALSE(is_active_writer_error("busy"));
}

TEST(DirectSessionSend, TheReplyDeadlineLeavesTwoSecondsForTheAnswer) {
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  using std::chrono::milliseconds;
  struct Case {
    json data;
    std::optional<milliseconds> after;
  };
  const std::vector<Case> cases = {
      {{{"reply_within_seconds", 12}}, milliseconds(10'000)},
      {{{"reply_within_seconds", 2.5}}, milliseconds(500)},
      {{{"reply_within_seconds", 2}}, milliseconds(0)},
      {{{"reply_within_seconds", -7}}, milliseconds(0)},
      {{{"reply_within_seconds", "30"}}, std::nullopt},
      {{{"reply_within_seconds", 1e300}}, std::nullopt},
      {json::object(), std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto deadline = cc::direct_session_turns::reply_deadline(c.data, now);
    ASSERT_EQ(deadline.has_value(), c.after.has_value()) << c.data.dump();
    if (deadline) EXPECT_EQ(*deadline - now, *c.after) << c.data.dump();
  }
}

TEST(ClaudeTranscript, EntriesMapToTurnsAndProgress) {
  using K = ct::TranscriptEvent::Kind;
  const auto now = std::chrono::steady_clock::time_point{};
  ct::TranscriptMapState state;
  auto map = [&](json entry) { return cc::direct_session_claude_attach::map_transcript_entry(state, entry, now); };
  auto prompt = [](std::string uuid) { return json{{"type", "user"}, {"uuid", uuid}, {"message", {{"content", "do it"}}}}; };
  auto assistant = [](json content, json stop = nullptr) {
    return json{{"type", "assistant"}, {"message", {{"content", std::move(content)}, {"stop_reason", std::move(stop)}}}};
  };

  EXPECT_EQ(map(json{{"type", "user"}, {"message", {{"content", json::array({{{"type", "tool_result"}}})}}}}).kind, K::None);
  EXPECT_EQ(map(prompt("u1")).kind, K::TurnStarted);
  auto progress = map(assistant(json::array({{{"type", "text"}, {"text", "one\ntwo  \n  \n"}},
                                             {{"type", "tool_use"}, {"id", "b1"}, {"name", "Bash"}, {"input", {{"command", "make"}}}}}),
                                "tool_use"));
  ASSERT_EQ(progress.kind, K::Progress);
  EXPECT_EQ(progress.label->text, "Running make");
  ASSERT_EQ(state.pending.size(), 1u);
  EXPECT_EQ(map(assistant(json::array({{{"type", "tool_use"}, {"id", "r1"}, {"name", "Read"}, {"input", json::object()}}}))).kind,
            K::Progress);
  EXPECT_EQ(state.pending.size(), 1u);  // Read is not kept
  EXPECT_EQ(map(assistant(json::array({{{"type", "tool_use"}, {"id", "x"}, {"name", "Bash"}}}), "end_turn")).kind, K::None);
  EXPECT_TRUE(state.end_seen_without_text);
  auto ended = map(assistant("final words"));
  ASSERT_EQ(ended.kind, K::TurnEnded);
  EXPECT_EQ(ended.text, "final words");
  EXPECT_EQ(map(prompt("u1")).kind, K::None);  // the same prompt again

  // An interrupt closes with the collected text; the queued-only marker spares one synthetic entry.
  EXPECT_EQ(map(prompt("u2")).kind, K::TurnStarted);
  map(assistant("partial"));
  EXPECT_EQ(map(json{{"type", "user"}, {"message", {{"content", "[Request interrupted by user]"}}}}).text, "partial");
  EXPECT_EQ(map(prompt("u3")).kind, K::TurnStarted);
  map(json{{"queueTranscriptOnly", true}});
  auto synthetic = json{{"type", "assistant"}, {"message", {{"model", "<synthetic>"}, {"content", "note"}}}};
  EXPECT_EQ(map(synthetic).kind, K::None);
  EXPECT_EQ(map(synthetic).text, "note");

  auto events = cc::direct_session_claude_observe::read_transcript_lines(
      state, prompt("u4").dump() + "\nnot json\n\r\n" + assistant("done", "end_turn").dump() + "\r\n", now);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].text, "done");
  EXPECT_TRUE(ct::has_conversation_entry("x\n" + prompt("u5").dump()));
  EXPECT_FALSE(ct::has_conversation_entry(json{{"type", "user"}, {"isMeta", true}}.dump()));
  EXPECT_EQ(ct::strip_verbatim_prefix("\\\\?\\UNC\\srv\\share"), "\\\\srv\\share");
  EXPECT_EQ(ct::strip_verbatim_prefix("\\\\?\\C:\\x"), "C:\\x");
}

TEST(ClaudeStream, LinesAreClassifiedAndAnyErrorResultFails) {
  using K = cp::ClaudeStreamLine::Kind;
  struct Case {
    json line;
    K kind;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"type", "result"}, {"subtype", "success"}, {"result", "Done"}}, K::Result, true, "Done"},
      {{{"type", "result"}, {"subtype", "error"}}, K::Result, false, ""},
      {{{"type", "result"}, {"subtype", "error_during_execution"}, {"result", "x"}}, K::Result, false, "x"},
      {{{"type", "result"}, {"subtype", "success"}, {"is_error", true}, {"result", "rate limited"}}, K::Result, false, "rate limited"},
      {{{"type", "assistant"}, {"parent_tool_use_id", "t"}, {"message", {{"content", "x"}}}}, K::Ignored, true, ""},
      {{{"type", "assistant"}, {"message", {{"content", "Hi"}}}}, K::Assistant, true, "Hi"},
      {{{"type", "user"}}, K::Ignored, true, ""},
      {json::array(), K::Ignored, true, ""},
  };
  for (const auto& c : cases) {
    auto line = cp::classify_line(c.line);
    EXPECT_EQ(line.kind, c.kind) << c.line.dump();
    EXPECT_EQ(line.ok, c.ok) << c.line.dump();
    EXPECT_EQ(line.text, c.text) << c.line.dump();
  }
  auto mixed = cp::classify_line(json{{"type", "assistant"},
                                      {"message",
                                       {{"content", json::array({{{"type", "text"}, {"text", "A"}},
                                                                 {{"type", "tool_use"}, {"name", "Read"}},
                                                                 {{"type", "text"}, {"text", "B"}},
                                                                 {{"type", "tool_use"}, {"name", "Bash"}}})}}}});
  EXPECT_EQ(mixed.text, "AB");
  ASSERT_EQ(mixed.labels.size(), 2u);
  auto request = cp::classify_line(json{{"type", "control_request"},
                                        {"request_id", "r1"},
                                        {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}}}});
  EXPECT_EQ(request.kind, K::ControlRequest);
  EXPECT_EQ(request.tool, "Bash");
  EXPECT_EQ(request.summary, "Bash");
  EXPECT_TRUE(request.input.is_null());
  EXPECT_EQ(cp::classify_line(json{{"type", "control_request"}, {"request_id", 3}, {"request", {{"subtype", "can_use_tool"}}}}).kind,
            K::Ignored);
}

TEST(ClaudeStream, BackgroundTasksHoldTheTurn) {
  cp::TaskTable table;
  cp::apply_task_event(table, json{{"subtype", "task_started"}, {"task_id", "t1"}, {"task_type", "local_agent"}});
  cp::apply_task_event(table, json{{"subtype", "task_started"}, {"task_id", "sh"}, {"task_type", "local_bash"}});
  cp::apply_task_event(table, json{{"subtype", "task_started"}, {"task_id", "sub"}, {"task_type", "local_bash"},
                                   {"owned_by_subagent", "true"}});
  EXPECT_EQ(cp::count_holding_tasks(table), 1u);
  EXPECT_TRUE(cp::has_own_shell_task(table));
  cp::apply_task_event(table, json{{"subtype", "task_updated"}, {"task_id", "t1"}, {"patch", {{"status", "running"}}}});
  EXPECT_EQ(table.size(), 3u);
  cp::apply_task_event(table, json{{"subtype", "task_updated"}, {"task_id", "t1"}, {"patch", {{"status", "completed"}}}});
  EXPECT_EQ(cp::count_holding_tasks(table), 0u);
  table["t1"] = cp::BackgroundTask{"other", true};
  table["t3"] = cp::BackgroundTask{"x", false};
  cp::apply_task_event(table, json{{"subtype", "background_tasks_changed"},
                                   {"tasks", json::array({{{"task_id", "t1"}}, {{"task_id", "t2"}, {"task_type", "local_bash"}}})}});
  EXPECT_EQ(table, (cp::TaskTable{{"t1", {"other", true}}, {"t2", {"local_bash", false}}}));
  cp::apply_task_event(table, json{{"subtype", "background_tasks_changed"}});
  EXPECT_TRUE(table.empty());
}

}  // namespace direct_session_parts_test
