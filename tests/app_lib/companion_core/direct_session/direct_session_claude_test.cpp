// Claude direct sessions: headless starts, sends, stops and approvals against the Node double of
// Claude Code (stream-json on its pipes) in a temporary git checkout; the stream pump fed line by
// line through a pipe; and the observation of transcripts written by a test, as the Claude
// desktop app would write them. Frames reach a loopback service; time is a manual clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/net/websocket.hpp"
#include "base/process/capture.hpp"
#include "base/process/pipe.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/coding_app_handoff.hpp"
#include "app_lib/companion_core/direct_session_claude.hpp"
#include "app_lib/companion_core/direct_session_claude_app_drive.hpp"
#include "app_lib/companion_core/coding_app_handoff/fake_platform.hpp"
#include "app_lib/companion_core/direct_session_claude_app_start.hpp"
#include "app_lib/companion_core/direct_session_launch.hpp"
#include "app_lib/companion_core/direct_session_transport.hpp"
#include "../simulated_claude_app.hpp"
#include "app_lib/companion_core/direct_session_turns.hpp"
#include "peers/log_capture.hpp"
#include "peers/node_agents.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"
#include "peers/wait.hpp"

namespace direct_session_claude_test {

using namespace std::chrono_literals;
using nlohmann::json;
namespace cc = app_lib::companion_core;
namespace dsc = cc::direct_session_claude;
namespace dst = cc::direct_session_transport;
namespace turns = cc::direct_session_turns;

// Polls `done` until it holds; throws peers::WaitTimeout after the shared bound.
template <class F>
void wait_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw peers::WaitTimeout("condition not met");
    std::this_thread::sleep_for(2ms);
  }
}

// The sessions' clock. Tasks they spawn (idle endings, approval time-outs, the watcher loop) keep
// it for as long as they run, past the end of a test, so it lives as long as the process (each
// test runs in a process of its own).
base::async::ManualClock& session_clock() {
  alignas(base::async::ManualClock) static unsigned char storage[sizeof(base::async::ManualClock)];
  static auto* clock = new (storage) base::async::ManualClock();
  return *clock;
}

class ClaudeDirectSessions : public ::testing::Test {
 protected:
  ClaudeDirectSessions()
      : config_env("CLAUDE_CONFIG_DIR", (temp.path() / "claude").string()),
        secret("KORVEL_TEST_SECRET", "do-not-pass") {
    checkout = temp.path() / "repo";
    std::filesystem::create_directories(checkout);
    auto init = base::process::run_and_capture({"git", "init", "-q", checkout.string()});
    EXPECT_TRUE(init && init->status.success());
    // The link's writes keep real time: moving the sessions' clock never ends one.
    ctx.sender = cc::ws_client::sender::make_ws_sender();
    ctx.clock = &clock;
    auto socket = rt().block_on(base::net::WebSocket::connect(service.ws_url("/ws")));
    EXPECT_TRUE(socket.has_value());
    ctx.sender.sink->socket = std::make_shared<base::net::WebSocket>(std::move(*socket));
    link = service.wait_for_connection();
  }

  ~ClaudeDirectSessions() override {
    // Threads a test attached end with it, children included.
    for (const auto& id : dsc::attached_thread_ids()) rt().block_on(cc::direct_session_claude_observe::report_app_hold(ctx, id));
  }

  static base::async::Runtime& rt() { return base::async::default_runtime(); }

  // Before the test moves time: the sessions' tasks have settled on `expected` sleepers (the
  // time-outs and idle endings the test means to reach).
  void quiet_clock(std::size_t expected) {
    int steady = 0;
    wait_until([&] {
      steady = clock.sleepers() == expected ? steady + 1 : 0;
      if (steady < 25) std::this_thread::sleep_for(2ms);
      return steady >= 25;
    });
  }

  json data(json fields) {
    fields["provider"] = "claude";
    if (!fields.contains("cwd")) fields["cwd"] = checkout.string();
    return fields;
  }
  void start(json fields) { rt().block_on(cc::direct_session_launch::handle_start(agents.path_env(), data(std::move(fields)), ctx)); }
  void send(json fields) { rt().block_on(turns::handle_send(agents.path_env(), data(std::move(fields)), ctx)); }
  void stop(json fields) { rt().block_on(turns::handle_stop(agents.path_env(), data(std::move(fields)), ctx)); }

  // Frames until one of `type` (with the event kind, for direct_session.event) arrives.
  std::vector<json> until(std::string_view type, std::string_view event = "") {
    std::vector<json> out;
    for (;;) {
      json frame = link->wait_for_json(20s);
      out.push_back(frame);
      if (frame["type"] == type && (event.empty() || frame["data"].value("event", "") == event)) return out;
    }
  }
  // Frames until every (type, event) of `wanted` has arrived, in any order.
  std::vector<json> until_all(std::vector<std::pair<std::string, std::string>> wanted) {
    std::vector<json> out;
    while (!wanted.empty()) {
      json frame = link->wait_for_json(20s);
      out.push_back(frame);
      std::erase_if(wanted, [&](const auto& w) {
        return frame["type"] == w.first && (w.second.empty() || frame["data"].value("event", "") == w.second);
      });
    }
    return out;
  }
  static json find(const std::vector<json>& frames, std::string_view type, std::string_view event = "") {
    for (const auto& f : frames)
      if (f["type"] == type && (event.empty() || f["data"].value("event", "") == event)) return f["data"];
    return json();
  }
  static json event(std::string thread, std::string kind, json payload) {
    payload["provider"] = "claude";
    payload["thread_id"] = std::move(thread);
    payload["event"] = std::move(kind);
    return payload;
  }

  std::optional<dsc::ClaudeSessionRecord> record(const std::string& id) {
    auto& registry = dsc::claude_sessions();
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(id);
    if (it == registry.records.end()) return std::nullopt;
    dsc::ClaudeSessionRecord copy;
    copy.cwd = it->second.cwd;
    copy.offset = it->second.offset;
    copy.transcript_path = it->second.transcript_path;
    copy.transcript_seen = it->second.transcript_seen;
    copy.turn_in_flight = it->second.turn_in_flight;
    copy.held = it->second.held;
    copy.hold_check_running = it->second.hold_check_running;
    copy.map_state = it->second.map_state;
    copy.generation = it->second.generation;
    copy.child = it->second.child;
    copy.stdin_writer = it->second.stdin_writer;
    return copy;
  }

  peers::TempDir temp;
  peers::ScopedEnv config_env;
  peers::ScopedEnv secret;
  peers::NodeAgents agents;
  std::filesystem::path checkout;
  base::async::ManualClock& clock = session_clock();
  dst::DirectSessionContext ctx;
  peers::TestServer service;
  std::shared_ptr<peers::WsConnection> link;
  peers::LogCapture logs;
};

TEST_F(ClaudeDirectSessions, AHeadlessStartRunsItsFirstTurnAndASendResumesTheSession) {
  start({{"request_id", "r1"}, {"message", "  hello  "}, {"display_name", "Fix it"}});
  auto frames = until_all({{"direct_session.event", "turn_end"}, {"direct_session.start.result", ""}});
  const json reply = find(frames, "direct_session.start.result");
  ASSERT_TRUE(reply.contains("thread_id")) << reply.dump();
  const std::string thread = reply["thread_id"];
  EXPECT_EQ(reply, (json{{"app_view", "after_turn"}, {"request_id", "r1"}, {"thread_id", thread}}));
  const auto uuid = base::text::parse_uuid(thread);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->canonical(), thread);
  EXPECT_EQ(thread[14], '4');
  EXPECT_EQ(find(frames, "direct_session.event", "message_delta"),
            event(thread, "message_delta", {{"text", "Fake reply 1:   hello  "}}));
  EXPECT_EQ(find(frames, "direct_session.event", "turn_end"),
            event(thread, "turn_end", {{"full_text", "Fake reply 1:   hello  "}}));
  auto starts = agents.records("claude", "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], (json{starts[0]["argv"][0], "-p", "--input-format", "stream-json", "--output-format",
                                     "stream-json", "--verbose", "--session-id", thread, "--name",
                                     "Fix it \xC2\xB7 runs in Korvel", "--permission-mode", "auto",
                                     "--permission-prompt-tool", "stdio"}));
  EXPECT_EQ(starts[0]["cwd"], checkout.string());
  EXPECT_FALSE(starts[0]["env"].contains("KORVEL_TEST_SECRET"));
  auto prompts = agents.records("claude", "prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["content"], "  hello  ");

  // The turn over, the child had its input closed and is let go; a send starts a "--resume" child.
  send({{"request_id", "s1"}, {"thread_id", thread}, {"message", "and then?"}, {"model", " m1 "}});
  frames = until_all({{"direct_session.event", "turn_end"}, {"direct_session.send.result", ""}});
  EXPECT_EQ(find(frames, "direct_session.send.result"),
            (json{{"accepted", true}, {"app_view", "after_turn"}, {"request_id", "s1"}}));
  EXPECT_EQ(find(frames, "direct_session.event", "turn_end"),
            event(thread, "turn_end", {{"full_text", "Fake reply 1: and then?"}}));
  starts = agents.records("claude", "start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["argv"], (json{starts[1]["argv"][0], "-p", "--input-format", "stream-json", "--output-format",
                                     "stream-json", "--verbose", "--resume=" + thread, "--model", " m1 ",
                                     "--permission-mode", "auto", "--permission-prompt-tool", "stdio"}));
}

TEST_F(ClaudeDirectSessions, StartRefusalsAnswerWithTheirText) {
  struct Case {
    json fields;
    std::string search_path;
    std::string error;
  };
  peers::TempDir empty;
  const std::vector<Case> cases = {
      {{{"message", " \n "}}, agents.path_env(), "A direct session needs a first message."},
      {{{"message", "x"}, {"cwd", "relative/repo"}}, agents.path_env(), "Korvel can't start a session in that folder."},
      {{{"message", "x"}, {"cwd", (temp.path() / "missing").string()}}, agents.path_env(),
       "That checkout path does not exist."},
      {{{"message", "x"}}, empty.path().string(),
       "Claude Code is not installed on this computer. Install it, then try again."},
  };
  int n = 0;
  for (const auto& c : cases) {
    json fields = data(c.fields);
    fields["request_id"] = "r" + std::to_string(++n);
    rt().block_on(cc::direct_session_launch::handle_start(c.search_path, fields, ctx));
    EXPECT_EQ(link->wait_for_json()["data"], (json{{"error", c.error}, {"request_id", fields["request_id"]}}))
        << c.fields.dump();
  }
  // No request id: no reply, no child.
  rt().block_on(cc::direct_session_launch::handle_start(agents.path_env(), data({{"message", "x"}}), ctx));
  EXPECT_EQ(logs.count("direct_session.start missing request_id"), 1);
  EXPECT_TRUE(agents.records("claude", "start").empty());
  EXPECT_TRUE(dsc::attached_thread_ids().empty());
}

// The app opens a headless start's session once its transcript is there; with no transcript path
// to wait for, after three seconds rather than at once.
TEST(ClaudeStartHandOff, WaitsForTheTranscriptOrThreeSeconds) {
  using cc::coding_app_handoff_queue::HandoffReady;
  EXPECT_EQ(dsc::first_turn_handoff_ready(std::filesystem::path("/c/projects/-repo/s.jsonl")),
            HandoffReady::on_file("/c/projects/-repo/s.jsonl"));
  EXPECT_EQ(dsc::first_turn_handoff_ready(std::nullopt), HandoffReady::after(3000));
}

TEST_F(ClaudeDirectSessions, AStopEndsTheRunningTurnOnce) {
  start({{"request_id", "r1"}, {"message", "[hold] take your time"}});
  auto frames = until_all({{"direct_session.start.result", ""}, {"direct_session.event", "message_delta"}});
  const std::string thread = find(frames, "direct_session.start.result")["thread_id"];
  const int pid = agents.records("claude", "start").at(0)["pid"];

  stop({{"request_id", "st1"}, {"thread_id", thread}});
  frames = until("direct_session.stop.result");
  EXPECT_EQ(find(frames, "direct_session.event", "turn_failed"),
            event(thread, "turn_failed", {{"error", "Turn stopped."}, {"full_text", "Working on it"}}));
  EXPECT_EQ(find(frames, "direct_session.stop.result"), (json{{"request_id", "st1"}, {"stopped", true}}));
  EXPECT_NE(::kill(pid, 0), 0);  // the child was ended and reaped

  stop({{"request_id", "st2"}, {"thread_id", thread}});
  EXPECT_EQ(link->wait_for_json()["data"],
            (json{{"reason", "No turn is running."}, {"request_id", "st2"}, {"stopped", false}}));
  stop({{"request_id", "st3"}, {"thread_id", "not-here"}});
  EXPECT_EQ(link->wait_for_json()["data"],
            (json{{"reason", "That chat is not attached here."}, {"request_id", "st3"}, {"stopped", false}}));
  // Without a thread id no answer at all; the next frame is the next stop's.
  stop({{"request_id", "st4"}});
  stop({{"request_id", "st5"}, {"thread_id", "not-here"}});
  EXPECT_EQ(link->wait_for_json()["data"]["request_id"], "st5");
  EXPECT_TRUE(record(thread).has_value());
}

TEST_F(ClaudeDirectSessions, ApprovalsAreAnsweredByTheUserOrDeniedAfterTenMinutes) {
  // Unanswered: denied once 600 s have passed, not a moment earlier.
  start({{"request_id", "r1"}, {"message", "[ask] list"}});
  auto frames = until_all({{"direct_session.approval_request", ""}, {"direct_session.start.result", ""}});
  const std::string thread = find(frames, "direct_session.start.result").value("thread_id", "");
  ASSERT_FALSE(thread.empty());
  EXPECT_EQ(find(frames, "direct_session.approval_request"),
            (json{{"provider", "claude"}, {"request_id", "perm-1"}, {"summary", "List the files"},
                  {"thread_id", thread}, {"tool", "Bash"}}));
  // Left sleeping: the watcher loop and the time-out.
  quiet_clock(2);
  clock.advance(599s);
  EXPECT_TRUE(agents.records("claude", "permission").empty());
  clock.advance(1s);
  frames = until("direct_session.event", "turn_end");
  EXPECT_EQ(find(frames, "direct_session.event", "turn_end")["full_text"], "Denied: Approval timed out.");
  // The user's decision comes too late: nothing is left to answer.
  rt().block_on(turns::handle_approval_decision(json{{"approval_request_id", "perm-1"}, {"decision", "allow"}}));
  EXPECT_EQ(logs.count("approval decision for unknown request perm-1"), 1);

  send({{"request_id", "s1"}, {"thread_id", thread}, {"message", "[ask] again"}});
  until("direct_session.approval_request");
  rt().block_on(turns::handle_approval_decision(json{{"approval_request_id", "perm-1"}, {"decision", "allow"}}));
  frames = until("direct_session.event", "turn_end");
  EXPECT_EQ(find(frames, "direct_session.event", "turn_end")["full_text"], "Allowed: ls -la");
  auto answers = agents.records("claude", "permission");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1]["response"], (json{{"behavior", "allow"}, {"updatedInput", {{"command", "ls -la"}}}}));

  send({{"request_id", "s2"}, {"thread_id", thread}, {"message", "[ask] once more"}});
  until("direct_session.approval_request");
  rt().block_on(turns::handle_approval_decision(json{{"approval_request_id", "perm-1"}, {"decision", "deny"}}));
  frames = until("direct_session.event", "turn_end");
  EXPECT_EQ(find(frames, "direct_session.event", "turn_end")["full_text"], "Denied: Denied in Korvel.");
}

// --- the stream pump, fed through a pipe

class ClaudeStreamPump : public ClaudeDirectSessions {
 protected:
  ClaudeStreamPump() {
    int out[2];
    int in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    feed_fd = out[1];
    child_stdin_fd = in[0];
    reader = std::make_unique<base::process::PipeReader>(out[0]);
    writer = std::make_shared<dst::ClaudeStdinWriter>(std::make_unique<base::process::PipeWriter>(in[1]));
    auto& registry = dsc::claude_sessions();
    std::lock_guard lock(registry.mutex);
    auto rec = dsc::new_session_record(checkout.string(), std::nullopt, 0);
    rec.stdin_writer = writer;
    rec.generation = 1;
    rec.turn_in_flight = true;
    registry.records.insert_or_assign(thread, std::move(rec));
  }
  ~ClaudeStreamPump() override {
    if (feed_fd >= 0) ::close(feed_fd);
    ::close(child_stdin_fd);
  }
  void run() {
    base::async::spawn(rt().executor(), cc::direct_session_claude_pump::pump_claude(ctx, thread, std::move(reader), 1),
                       "test");
  }
  void line(json value) { feed(value.dump() + "\n"); }
  void feed(std::string text) { ASSERT_EQ(::write(feed_fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void end() {
    ::close(feed_fd);
    feed_fd = -1;
  }
  static json assistant(json content) {
    return json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", std::move(content)}}}};
  }
  static json result(std::string text, std::string subtype = "success") {
    return json{{"type", "result"}, {"subtype", std::move(subtype)}, {"result", std::move(text)}};
  }
  json next() { return link->wait_for_json(10s)["data"]; }

  std::string thread = "11111111-2222-4333-8444-555555555555";
  int feed_fd = -1;
  int child_stdin_fd = -1;
  std::unique_ptr<base::process::PipeReader> reader;
  std::shared_ptr<dst::ClaudeStdinWriter> writer;
};

TEST_F(ClaudeStreamPump, AssistantLinesStreamAndTheEndOfOutputFailsAnOpenTurn) {
  run();
  line(assistant(json::array({{{"type", "text"}, {"text", "A"}},
                              {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}},
                              {{"type", "tool_use"}, {"id", "t2"}, {"name", "Read"}, {"input", {{"file_path", "/x/y.txt"}}}}})));
  feed("not json\n\n");
  line(assistant(json::array({{{"type", "text"}, {"text", "B"}}})));
  EXPECT_EQ(next(), event(thread, "message_delta", {{"text", "A"}}));
  json progress = next();
  EXPECT_EQ(progress["event"], "progress");
  EXPECT_NE(progress["text"].get<std::string>().find("y.txt"), std::string::npos) << progress.dump();
  EXPECT_EQ(next(), event(thread, "message_delta", {{"text", "B"}}));
  end();
  EXPECT_EQ(next(), event(thread, "turn_failed", {{"error", "Claude exited."}, {"full_text", "AB"}}));
  auto rec = record(thread);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->turn_in_flight);
  EXPECT_FALSE(rec->stdin_writer);
}

TEST_F(ClaudeStreamPump, ResultsEndTheTurnOrWaitForBackgroundTasks) {
  run();
  line(result("bad", "error_during_execution"));
  EXPECT_EQ(next(), event(thread, "turn_failed", {{"error", "Claude turn failed."}, {"full_text", "bad"}}));
  EXPECT_FALSE(record(thread)->stdin_writer);  // nothing left for the child: its input is closed
  // A line from the child after the result starts a turn of its own.
  {
    auto& registry = dsc::claude_sessions();
    std::lock_guard lock(registry.mutex);
    registry.records[thread].stdin_writer = writer;
  }
  line(json{{"type", "system"}, {"subtype", "init"}});
  EXPECT_EQ(next(), event(thread, "message_delta", {{"text", ""}}));
  line(json{{"type", "system"}, {"subtype", "task_started"}, {"task_id", "k1"}, {"task_type", "local_agent"}});
  line(result("half"));
  EXPECT_EQ(next(), event(thread, "turn_waiting", {{"background_tasks", 1}, {"full_text", "half"}}));
  quiet_clock(1);  // the idle ending of the first turn's child
  clock.advance(299s);
  line(json{{"type", "system"}, {"subtype", "task_progress"}, {"task_id", "k1"}});
  line(assistant(json::array({{{"type", "text"}, {"text", "tick"}}})));  // read after the 299 s line
  EXPECT_EQ(next(), event(thread, "message_delta", {{"text", "tick"}}));
  quiet_clock(0);
  clock.advance(1s);
  line(json{{"type", "system"}, {"subtype", "task_progress"}, {"task_id", "k1"}});
  EXPECT_EQ(next(), event(thread, "turn_waiting", {{"background_tasks", 1}, {"full_text", ""}}));
  line(json{{"type", "system"}, {"subtype", "task_notification"}, {"task_id", "k1"}, {"status", "completed"}});
  line(result("all"));
  EXPECT_EQ(next(), event(thread, "turn_end", {{"full_text", "all"}}));
}

TEST_F(ClaudeStreamPump, AShellTaskOfTheAgentKeepsTheInputOpenAndANewerChildSilencesTheOldPump) {
  run();
  line(json{{"type", "system"}, {"subtype", "task_started"}, {"task_id", "sh"}, {"task_type", "local_bash"}});
  line(result("done"));
  EXPECT_EQ(next(), event(thread, "turn_end", {{"full_text", "done"}}));
  EXPECT_TRUE(record(thread)->stdin_writer);
  line(json{{"type", "control_request"}, {"request_id", "q1"},
            {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Write"}, {"input", {{"a", 1}}}}}});
  EXPECT_EQ(next(), event(thread, "message_delta", {{"text", ""}}));
  json ask = link->wait_for_json(10s);
  EXPECT_EQ(ask["type"], "direct_session.approval_request");
  EXPECT_EQ(ask["data"]["tool"], "Write");
  // A newer child: the old pump sends nothing more, not even at its end.
  {
    auto& registry = dsc::claude_sessions();
    std::lock_guard lock(registry.mutex);
    registry.records[thread].generation = 2;
  }
  line(assistant(json::array({{{"type", "text"}, {"text", "late"}}})));
  end();
  rt().block_on(dst::send_event(ctx, "claude", thread, "marker"));
  EXPECT_EQ(next()["event"], "marker");
}

// --- transcripts the app writes

class ClaudeObservedThreads : public ClaudeDirectSessions {
 protected:
  ClaudeObservedThreads() {
    const auto name = cc::direct_session_claude_app_start::project_folder_name(
        cc::direct_session_claude_transcript::canonical_folder(checkout.string()));
    file = temp.path() / "claude" / "projects" / *name / (thread + ".jsonl");
    std::filesystem::create_directories(file.parent_path());
  }
  void append(const std::string& text) {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << text;
  }
  static std::string entry(json value) { return value.dump() + "\n"; }
  static json prompt(std::string uuid, std::string text) {
    return json{{"type", "user"}, {"uuid", std::move(uuid)}, {"message", {{"role", "user"}, {"content", std::move(text)}}}};
  }
  static json reply(json content, std::string stop) {
    return json{{"type", "assistant"},
                {"message", {{"role", "assistant"}, {"content", std::move(content)}, {"stop_reason", std::move(stop)}}}};
  }
  void pass() { rt().block_on(cc::direct_session_claude_observe::watch_pass(ctx)); }
  bool attach() { return rt().block_on(cc::direct_session_claude_attach::attach(thread, checkout.string())); }

  std::string thread = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  std::filesystem::path file;
};

TEST_F(ClaudeObservedThreads, AWatchInTheAppReportsHowTheLastTurnEnded) {
  append(entry(prompt("u1", "first")) + entry(reply(json::array({{{"type", "text"}, {"text", "Done before"}}}), "end_turn")));
  rt().block_on(turns::handle_watch("", data({{"thread_id", thread}, {"running_in_app", true}}), ctx));
  EXPECT_EQ(link->wait_for_json()["data"], event(thread, "turn_end", {{"full_text", "Done before"}}));
  auto rec = record(thread);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->offset, std::filesystem::file_size(file));
  EXPECT_TRUE(rec->transcript_seen);
  // Watched already: nothing more; a relative folder or an empty id attaches nothing.
  rt().block_on(turns::handle_watch("", data({{"thread_id", thread}, {"running_in_app", true}}), ctx));
  EXPECT_FALSE(rt().block_on(cc::direct_session_claude_attach::attach("t2", "relative")));
  EXPECT_FALSE(rt().block_on(cc::direct_session_claude_attach::attach("", checkout.string())));
  // Only UUID ids: the id names a file in the projects folder and goes on Claude's command line.
  EXPECT_FALSE(rt().block_on(cc::direct_session_claude_attach::attach("../../outside", checkout.string())));
  EXPECT_FALSE(rt().block_on(cc::direct_session_claude_attach::attach("--help", checkout.string())));
  EXPECT_FALSE(rt().block_on(cc::direct_session_claude_attach::attach("t3", "//server/share/repo")));
  EXPECT_EQ(dsc::attached_thread_ids(), (std::set<std::string>{thread}));
}

// A transcript line nested deeper than the reader takes is passed over like a line that is not JSON.
TEST_F(ClaudeObservedThreads, AWatchPassesOverALineNestedTooDeep) {
  append(entry(prompt("u1", "first")) + "{\"type\":\"user\",\"x\":" + std::string(100'000, '[') +
         std::string(100'000, ']') + "}\n" +
         entry(reply(json::array({{{"type", "text"}, {"text", "Done before"}}}), "end_turn")));
  rt().block_on(turns::handle_watch("", data({{"thread_id", thread}, {"running_in_app", true}}), ctx));
  EXPECT_EQ(link->wait_for_json()["data"], event(thread, "turn_end", {{"full_text", "Done before"}}));
}

TEST_F(ClaudeObservedThreads, APassReadsWholeLinesReportsWaitingToolsAndClosesAShrunkTranscript) {
  ASSERT_TRUE(attach());
  const std::string tool_use = entry(reply(
      json::array({{{"type", "tool_use"}, {"id", "tu1"}, {"name", "Bash"}, {"input", {{"command", "make"}}}}}), "tool_use"));
  append(entry(prompt("u1", "build it")) + tool_use + "{\"type\":");
  pass();
  auto started = link->wait_for_json()["data"];
  EXPECT_EQ(started, event(thread, "message_delta", {{"text", ""}}));
  EXPECT_EQ(link->wait_for_json()["data"]["event"], "progress");
  EXPECT_EQ(record(thread)->offset, std::filesystem::file_size(file) - 8);  // the cut line waits

  append("\"system\",\"subtype\":\"other\"}\n");
  quiet_clock(0);
  clock.advance(12s);
  pass();
  EXPECT_EQ(link->wait_for_json()["data"],
            event(thread, "app_waiting", {{"still_open", false}, {"tool", "Bash"}, {"tool_use_id", "tu1"}}));
  quiet_clock(0);
  clock.advance(20s);
  pass();
  EXPECT_EQ(link->wait_for_json()["data"],
            event(thread, "app_waiting", {{"still_open", true}, {"tool", "Bash"}, {"tool_use_id", "tu1"}}));

  // The tool's result; an end without text settles when the transcript is quiet.
  append("{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"tu1\"}]}}\n");
  append(entry(reply(json::array({{{"type", "text"}, {"text", "Built."}}}), "tool_use")));
  append(entry(reply(json::array(), "end_turn")));
  pass();
  EXPECT_EQ(link->wait_for_json()["data"]["text"], "Built.");  // the batch's last progress only
  pass();
  EXPECT_EQ(link->wait_for_json()["data"], event(thread, "turn_end", {{"full_text", "Built."}}));
  pass();

  std::filesystem::resize_file(file, 10);
  pass();
  EXPECT_EQ(link->wait_for_json()["data"], event(thread, "closed", json::object()));
  EXPECT_FALSE(record(thread));
}

TEST_F(ClaudeObservedThreads, ASendIsBusyOnlyForNewConversationLines) {
  append(entry(prompt("u1", "first")) + entry(reply(json::array({{{"type", "text"}, {"text", "ok"}}}), "end_turn")));
  ASSERT_TRUE(attach());
  const auto baseline = record(thread)->offset;
  const std::string side = entry(json{{"type", "user"}, {"isSidechain", true}, {"message", {{"content", "sub"}}}});
  append(side);
  append(entry(prompt("u2", "typed in the app")));
  send({{"request_id", "s1"}, {"thread_id", thread}, {"message", "go"}});
  EXPECT_EQ(link->wait_for_json()["data"],
            (json{{"accepted", false},
                  {"reason", "That chat is busy in your app. Send when it finishes, or open it in your app."},
                  {"reason_code", "busy"},
                  {"request_id", "s1"}}));
  EXPECT_EQ(record(thread)->offset, baseline);
  EXPECT_TRUE(agents.records("claude", "start").empty());

  // Lines without conversation are skipped and the turn goes out.
  std::filesystem::resize_file(file, baseline);
  append(side);
  send({{"request_id", "s2"}, {"thread_id", thread}, {"message", "go"}});
  auto frames = until("direct_session.send.result");
  EXPECT_EQ(find(frames, "direct_session.send.result")["accepted"], true);
  EXPECT_EQ(record(thread)->offset, baseline + side.size());
  wait_until([&] { return agents.records("claude", "start").size() == 1; });
  EXPECT_EQ(agents.records("claude", "start")[0]["argv"][7], "--resume=" + thread);
}

TEST_F(ClaudeObservedThreads, AHeldThreadIsCheckedAgainAfterTwentyNineSecondsAndReportedFree) {
  ASSERT_TRUE(attach());
  {
    auto& registry = dsc::claude_sessions();
    std::lock_guard lock(registry.mutex);
    auto& rec = registry.records[thread];
    rec.held = true;
    rec.hold_checked_at = clock.now();
  }
  pass();
  EXPECT_FALSE(record(thread)->hold_check_running);
  quiet_clock(0);
  clock.advance(29s);
  pass();
  EXPECT_EQ(link->wait_for_json()["data"], event(thread, "app_hold", {{"held", false}}));
  wait_until([&] { return !record(thread)->hold_check_running; });
  EXPECT_FALSE(record(thread)->held);
}

// --- in-app starts, with the Claude app running and its drive simulated

namespace in_app {

namespace drive = cc::direct_session_claude_app_drive;
namespace handoff = cc::coding_app_handoff;

class ClaudeInAppStart : public ClaudeDirectSessions {
 protected:
  ClaudeInAppStart() {
    platform = std::make_shared<handoff_fakes::FakePlatform>(clock);
    platform->running.insert(handoff::CodingApp::Claude);
    handoff::HandoffSetup setup;
    setup.make_platform = [this] { return platform; };
    setup.install_id = [] { return std::expected<std::string, std::string>("in-app-test"); };
    setup.runtime_state_dir = [this] { return std::optional<std::filesystem::path>(temp.path() / "state"); };
    setup.clock = &clock;
    handoff::start(setup);
  }
  ~ClaudeInAppStart() override {
    drive::set_app_driver({});
    if (auto state = handoff::process_handoff().state()) state->stop.request_stop();
  }
  // A drive that types the prompt: the app writes the new session's transcript.
  void app_takes_prompts() {
    drive::set_app_driver([this](const cc::direct_session_claude_app_start::PendingAppStart& start,
                                 const std::string& prompt, std::chrono::steady_clock::time_point) {
      prompts.push_back(prompt);
      const auto name = cc::direct_session_claude_app_start::project_folder_name(
          cc::direct_session_claude_transcript::canonical_folder(start.cwd));
      const auto file = start.config_dir / "projects" / *name / (found_id + ".jsonl");
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << json{{"type", "user"}, {"entrypoint", "claude-desktop"},
                                  {"message", {{"role", "user"}, {"content", prompt}}}}
                                 .dump()
                          << "\n";
      return drive::AppDriveOutcome::started();
    });
  }
  json in_app_request(std::string message) {
    return {{"request_id", "r1"}, {"message", std::move(message)}, {"session_ref", ref}, {"reply_within_seconds", 60}};
  }

  std::shared_ptr<handoff_fakes::FakePlatform> platform;
  std::string ref = "6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b";
  std::string found_id = "0b7d3c8e-1111-4222-8333-444455556666";
  std::vector<std::string> prompts;
};

TEST_F(ClaudeInAppStart, ThePromptTypedInTheAppGivesALiveSessionThatIsObserved) {
  app_takes_prompts();
  start(in_app_request("fix the bug"));
  EXPECT_EQ(link->wait_for_json()["data"], (json{{"app_view", "live"}, {"cwd", checkout.string()},
                                                 {"request_id", "r1"}, {"thread_id", found_id}}));
  EXPECT_EQ(prompts, (std::vector<std::string>{"fix the bug"}));
  EXPECT_TRUE(record(found_id).has_value());
  EXPECT_TRUE(agents.records("claude", "start").empty());
}

TEST_F(ClaudeInAppStart, ALongMessageGoesThroughABriefAndNothingTypedGoesHeadless) {
  app_takes_prompts();
  const std::string long_message(cc::direct_session_claude_app_start::kBriefThreshold + 1, 'x');
  start(in_app_request(long_message));
  EXPECT_EQ(link->wait_for_json()["data"]["app_view"], "live");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], "Read the task brief in .korvel/briefs/" + ref + ".md and do what it says.");
  std::ifstream brief(checkout / ".korvel" / "briefs" / (ref + ".md"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(brief), {}), long_message);

  drive::set_app_driver([](const auto&, const std::string&, auto) {
    return drive::AppDriveOutcome::not_opened("the Claude app was not found");
  });
  json request = in_app_request("typed nowhere");
  request["session_ref"] = "7f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b";
  start(request);
  auto frames = until_all({{"direct_session.start.result", ""}, {"direct_session.event", "turn_end"}});
  const json reply = find(frames, "direct_session.start.result");
  EXPECT_EQ(reply["app_view"], "after_turn");
  EXPECT_NE(reply["thread_id"], request["session_ref"]);
  EXPECT_EQ(logs.count("[claude-app-start] nothing typed into Claude, headless instead: the Claude app was not found"), 1);
}

TEST_F(ClaudeInAppStart, TheAppDrivenThroughTheDesktopTakesThePromptAndTheStartSettlesLive) {
  std::unique_ptr<simulated_claude_app::SimulatedClaudeApp> app;
  drive::set_app_driver([&](const cc::direct_session_claude_app_start::PendingAppStart& start, const std::string& prompt,
                            std::chrono::steady_clock::time_point) {
    const auto name = cc::direct_session_claude_app_start::project_folder_name(
        cc::direct_session_claude_transcript::canonical_folder(start.cwd));
    app = std::make_unique<simulated_claude_app::SimulatedClaudeApp>(start.config_dir / "projects" / *name /
                                                                     (found_id + ".jsonl"));
    app->folder_label = "Folder: " + std::filesystem::path(start.cwd).filename().string();
    auto ui = drive::desktop_claude_ui(app->desktop, app->identity());
    return drive::open_new_session(*ui, start, prompt, ui->now() + 60s);
  });
  start(in_app_request("fix the bug"));
  EXPECT_EQ(link->wait_for_json()["data"], (json{{"app_view", "live"}, {"cwd", checkout.string()},
                                                 {"request_id", "r1"}, {"thread_id", found_id}}));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->keys, (std::vector<std::string>{"Ctrl+N", "Ctrl+V", "Enter"}));
  EXPECT_EQ(app->desktop->clipboard_text().value_or(""), "the user's copy");
  EXPECT_TRUE(record(found_id).has_value());
  EXPECT_TRUE(agents.records("claude", "start").empty());
}

TEST_F(ClaudeInAppStart, RefusalsComeBeforeTheAppIsDriven) {
  app_takes_prompts();
  start(in_app_request(" "));
  EXPECT_EQ(link->wait_for_json()["data"], (json{{"error", "A direct session needs a first message."}, {"request_id", "r1"}}));
  json relative = in_app_request("x");
  relative["cwd"] = "relative";
  rt().block_on(cc::direct_session_launch::handle_start(agents.path_env(), [&] {
    relative["provider"] = "claude";
    return relative;
  }(), ctx));
  EXPECT_EQ(link->wait_for_json()["data"], (json{{"error", "Korvel can't start a session in that folder."}, {"request_id", "r1"}}));
  EXPECT_TRUE(prompts.empty());
}

}  // namespace in_app

}  // namespace direct_session_claude_test
