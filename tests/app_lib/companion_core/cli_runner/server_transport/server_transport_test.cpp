// The OpenCode transport against the scripted OpenCode server: sessions, prompts and JSON
// replies, the event stream with its framing, reconnection and give-up, the child-session tree,
// compaction, and the session reader's frames.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/exact_close_checkpoint.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/session_reader.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/sse.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/subagents.hpp"
#include "oc_test_support.hpp"
#include "peers/log_capture.hpp"
#include "peers/opencode_server.hpp"
#include "peers/refused_port.hpp"
#include "peers/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace st = cr::server_transport;
using oc_test::collect_until;
using oc_test::has_type;
using oc_test::of_type;

template <class T>
T block(asio::awaitable<T> aw) {
  return base::async::default_runtime().block_on(std::move(aw));
}

constexpr const char* kAuth = "Basic dXNlcjpwYXNz";

st::ServerAccess access_of(const peers::FakeOpenCodeServer& server) { return {server.base_url(), kAuth}; }

// --- requests ---

TEST(OpenCodeClient, CreateResumeAndFailures) {
  peers::FakeOpenCodeServer server;
  auto created = block(st::create_or_resume_session(access_of(server), "", false));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, std::pair(std::string("ses_1"), false));
  EXPECT_EQ(server.wait_for_request("POST /session").header("Authorization"), kAuth);

  auto resumed = block(st::create_or_resume_session(access_of(server), "ses_1", false));
  EXPECT_EQ(*resumed, std::pair(std::string("ses_1"), false));
  EXPECT_EQ(server.count_requests("POST /session"), 1u);

  server.set_reply("GET", "/session/old", peers::OcReply::json({{"id", "other"}}));
  auto replaced = block(st::create_or_resume_session(access_of(server), "old", false));
  EXPECT_EQ(*replaced, std::pair(std::string("ses_2"), true));

  peers::LogCapture logs;
  auto prewarm = block(st::create_or_resume_session(access_of(server), "gone", true));
  EXPECT_EQ(prewarm.error(), "Existing native session unavailable for prewarm");
  EXPECT_EQ(logs.count("Session gone not found on server, creating new"), 1);
  EXPECT_EQ(server.count_requests("POST /session"), 2u);

  server.set_reply("POST", "/session", peers::OcReply::json({{"id", 42}}, 201));
  EXPECT_EQ(block(st::create_or_resume_session(access_of(server), "", false)).error(), "session response missing 'id'");
  server.set_reply("POST", "/session", peers::OcReply{500, std::string(5000, 'e'), false});
  auto failed = block(st::create_or_resume_session(access_of(server), "", false));
  EXPECT_EQ(failed.error(), "POST /session HTTP 500 Internal Server Error: " + std::string(4096, 'e'));
}

TEST(OpenCodeClient, PromptsAndJsonPosts) {
  peers::FakeOpenCodeServer server;
  st::OpenCodeNativeHandle handle(access_of(server), "a/b");
  handle.core()->stop_step_seen = true;
  ASSERT_TRUE(block(handle.deliver_turn("hello")));
  EXPECT_FALSE(handle.core()->stop_step_seen.load());
  auto prompt = server.wait_for_request("POST /session/a%2Fb/prompt_async");
  EXPECT_EQ(json::parse(prompt.body), json({{"parts", {{{"type", "text"}, {"text", "hello"}}}}}));
  EXPECT_EQ(prompt.header("Content-Type"), "application/json");
  EXPECT_EQ(prompt.header("Authorization"), kAuth);

  server.set_reply("POST", "/session/s/prompt_async", peers::OcReply{400, "bad", false});
  EXPECT_EQ(block(st::post_prompt_async(access_of(server), "s", "m1", "x")).error(),
            "POST /prompt_async HTTP 400 Bad Request: bad");

  ASSERT_TRUE(block(st::post_opencode_json(access_of(server), {"question", "a/b", "reply"}, json{{"answers", 1}})));
  server.wait_for_request("POST /question/a%2Fb/reply");
  server.set_reply("POST", "/permission/p/reply", peers::OcReply{404, "", false});
  auto refused = block(st::post_opencode_json(access_of(server), {"permission", "p", "reply"}, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("404 Not Found"), std::string::npos);
}

TEST(OpenCodeClient, UnreachableServerErrorsCarryNoCredentials) {
  peers::RefusedPort gone;
  st::ServerAccess access = st::server_access({"http://user:secretpw@127.0.0.1:" + std::to_string(gone.port()), ""});
  auto created = block(st::create_or_resume_session(access, "", false));
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("POST /session: ")) << created.error();
  EXPECT_EQ(created.error().find("secretpw"), std::string::npos);
}

// --- the event stream ---

// Moves a manual clock to each next deadline while a test runs (the stream's waits).
struct Ticker {
  base::async::ManualClock clock;
  std::atomic<bool> stop{false};
  std::thread thread;
  Ticker() {
    thread = std::thread([this] {
      while (!stop.load()) {
        if (auto next = clock.next_deadline()) clock.set(*next);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~Ticker() {
    stop = true;
    thread.join();
  }
};

struct Stream {
  peers::FakeOpenCodeServer server;
  Ticker ticker;
  std::shared_ptr<st::OpenCodeNativeHandle> handle;
  cr::SessionEvents events = oc_test::make_events();

  explicit Stream(std::string session = "ses_root") {
    server.add_session(session);
    handle = std::make_shared<st::OpenCodeNativeHandle>(access_of(server), session, &ticker.clock);
  }
  ~Stream() {
    handle->interrupt();
    server.drop_streams();
    // The task ends at its next check; wait for it so nothing outlives the server.
    if (!peers::poll_until([&] { return handle->core().use_count() <= 1; }, peers::kWaitTimeout, 2ms))
      ADD_FAILURE() << "the event stream's task did not end";
  }
  void start() { st::sse_lifecycle::replace_event_stream(handle->core(), events); }
  json part(json p) {
    p["sessionID"] = handle->session_id();
    return {{"type", "message.part.updated"}, {"properties", {{"part", std::move(p)}}}};
  }
};

TEST(OpenCodeStream, FramingDecodingAndTurnEnd) {
  Stream s;
  s.start();
  s.server.wait_for_event_connections(1);
  const std::string text = s.part({{"type", "text"}, {"id", "p"}, {"text", "Grüße."}, {"time", {{"end", 1}}}}).dump();
  const std::string bytes = "data: " + text + "\n\n";
  const auto cut = bytes.find("\xC3") + 1;  // inside the two bytes of the first non-ASCII letter
  s.server.send_raw(bytes.substr(0, cut));
  s.server.send_raw(bytes.substr(cut, bytes.size() - cut - 1));
  s.server.send_raw("\n");
  // "\r\n\r\n" does not end an event; a comment line and an event line are ignored.
  s.server.send_raw(": hello\r\nevent: x\r\n\r\n");
  s.server.send_event(s.part({{"type", "step-finish"}, {"reason", "stop"}, {"messageID", "a"}}));
  s.server.send_raw("\n\n");
  s.server.send_event({{"type", "session.idle"}, {"properties", {{"sessionID", "ses_root"}}}});
  auto got = collect_until(*s.events, has_type("step_finish"));
  auto texts = of_type(got, "text");
  ASSERT_EQ(texts.size(), 2u);  // streamed at the sentence end, then final
  EXPECT_EQ(texts[1]["part"]["text"], "Grüße.");
  EXPECT_FALSE(texts[1].contains("_streaming"));
  auto steps = of_type(got, "step_finish");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(steps[0]["part"]["context_window_max"].is_null());
  EXPECT_EQ(s.server.wait_for_request("GET /event").header("Authorization"), kAuth);
}

TEST(OpenCodeStream, DroppedStreamReconnectsAndErrorStatusIsNotAnAttempt) {
  peers::LogCapture logs;
  Stream s;
  s.server.set_event_status(500);
  s.start();
  peers::wait_until([&] { return s.server.count_requests("GET /event") >= 3; }, "three event stream requests");
  EXPECT_FALSE(s.handle->core()->stream_ended.load());
  s.server.set_event_status(200);
  s.server.wait_for_event_connections(1);
  s.server.drop_streams();
  s.server.wait_for_event_connections(2);
  s.server.send_event({{"type", "session.compacted"}, {"properties", {{"sessionID", "ses_root"}}}});
  collect_until(*s.events, has_type("__native_context_compacted"));
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("SSE connection failed"), std::string::npos);
}

TEST(OpenCodeStream, StalledStreamIsReadAgainAfterItsReadLimit) {
  peers::LogCapture logs;
  Stream s;
  auto core = s.handle->core();
  std::atomic<bool> ended{false};
  base::async::spawn(base::async::default_runtime().executor(),
                     [](std::shared_ptr<st::HandleCore> c, cr::SessionEvents ev, std::atomic<bool>* done) -> asio::awaitable<void> {
                       st::sse::StreamTimings timings;
                       timings.read = 100ms;
                       auto running = st::sse::run_event_stream(c, st::EventSender(ev), timings);
                       co_await std::move(running);
                       *done = true;
                     }(core, s.events, &ended),
                     "test");
  s.server.wait_for_event_connections(2);  // the silent first stream is given up and opened again
  bool warned = false;
  for (const auto& r : logs.records()) warned |= r.message.starts_with("SSE stream read error for session ses_root: ");
  EXPECT_TRUE(warned);
  s.handle->interrupt();
  s.server.send_raw(": ping\n");
  peers::wait_until([&] { return ended.load(); }, "the event stream to end");
  EXPECT_FALSE(core->stream_ended.load());
}

// The server streams a turn's events only to subscribers it already has: a prompt sent right
// after the event stream was started waits until that stream is open. (Real time: the stream
// opens in a few milliseconds, and a manual clock would let the prompt's wait run out at once.)
TEST(OpenCodeStream, APromptGoesOutOnceTheEventStreamIsOpen) {
  peers::FakeOpenCodeServer server;
  server.add_session("ses_root");
  auto handle = std::make_shared<st::OpenCodeNativeHandle>(access_of(server), "ses_root");
  st::sse_lifecycle::replace_event_stream(handle->core(), oc_test::make_events());
  ASSERT_TRUE(block(handle->deliver_turn("hello")));
  std::vector<std::string> order;
  for (const auto& r : server.requests())
    if (r.target.starts_with("/event") || r.target.find("prompt_async") != std::string::npos)
      order.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
  EXPECT_EQ(order, (std::vector<std::string>{"GET /event", "POST /session/ses_root/prompt_async"}));
  handle->interrupt();
  server.drop_streams();
  peers::wait_until([&] { return handle->core().use_count() <= 1; }, "the event stream's task to end");
}

TEST(OpenCodeStream, GivesUpAfterFiveFailedConnections) {
  peers::LogCapture logs;
  Stream s;
  s.server.refuse_event_connections(100);
  s.server.send_raw("");
  s.start();
  auto got = collect_until(*s.events, [](const std::vector<json>& v) {
    for (const auto& e : v)
      if (st::is_events_end(e)) return true;
    return false;
  });
  EXPECT_TRUE(s.handle->core()->stream_ended.load());
  {
    std::lock_guard lock(s.handle->core()->stream_mutex);
    EXPECT_FALSE(static_cast<bool>(s.handle->core()->stream_slot));
  }
  int warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.message.starts_with("SSE connection failed for session ses_root (attempt ")) ++warnings;
  }
  EXPECT_EQ(warnings, 5);
  EXPECT_EQ(s.server.count_requests("GET /event"), 5u);
}

TEST(OpenCodeStream, PermissionRequestsGoOnlyToTheRejecter) {
  std::atomic<int> rejected{0};
  st::sse::set_permission_rejecter([&rejected](st::ServerAccess, json event, st::EventSender sender) -> asio::awaitable<void> {
    if (event["properties"]["id"] == "perm1") ++rejected;
    sender.send({{"type", "__native_permission_rejected"}, {"warning", "w"}});
    co_return;
  });
  {
    Stream s;
    s.start();
    s.server.wait_for_event_connections(1);
    s.server.send_event({{"type", "permission.asked"}, {"properties", {{"sessionID", "ses_root"}, {"id", "perm1"}}}});
    s.server.send_event({{"type", "session.compacted"}, {"properties", {{"sessionID", "ses_root"}}}});
    auto got = collect_until(*s.events, [](const std::vector<json>& v) {
      return has_type("__native_permission_rejected")(v) && has_type("__native_context_compacted")(v);
    });
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(rejected.load(), 1);
  }
  st::sse::set_permission_rejecter({});
}

TEST(OpenCodeStream, SessionErrorStopsTheStreamWithoutEnding) {
  Stream s;
  s.start();
  s.server.wait_for_event_connections(1);
  s.server.send_event({{"type", "session.error"},
                       {"properties", {{"sessionID", "ses_root"}, {"error", {{"data", {{"message", "rate limit"}}}}}}}});
  auto got = collect_until(*s.events, has_type("error"));
  // The reader stops the stream right after it has sent the error on.
  peers::wait_until([&] { return s.handle->core()->cancel.load(); }, "the reader to stop the stream");
  s.server.end_streams();
  peers::wait_until([&] { return s.handle->core().use_count() <= 1; }, "the event stream's task to end");
  EXPECT_FALSE(s.handle->core()->stream_ended.load());
  EXPECT_EQ(s.server.event_connections(), 1u);
}

// --- child sessions ---

json session_record(std::string id, std::string parent, std::string title = "") {
  json r{{"id", id}, {"parentID", parent}};
  if (!title.empty()) r["title"] = title;
  return r;
}

json message(std::string session, std::string id, std::string role, std::string text, bool completed,
             std::string parent = "") {
  json info{{"id", id}, {"sessionID", session}, {"role", role}, {"time", {{"created", 1700000000500}}}};
  if (!parent.empty()) info["parentID"] = parent;
  if (completed) info["time"]["completed"] = 1700000001000;
  if (role == "assistant") {
    info["providerID"] = "prov";
    info["modelID"] = "m";
    info["tokens"] = {{"input", 100}, {"output", 20}};
    info["finish"] = "stop";
  }
  return {{"info", info}, {"parts", {{{"type", "text"}, {"text", text}}}}};
}

TEST(OpenCodeChildren, ReconciliationOnConnectFindsTheTreeAndBackfills) {
  Stream s;
  s.server.set_provider({{"all", {{{"id", "prov"}, {"models", {{"m", {{"limit", {{"context", 1000}}}}}}}}}}});
  s.server.set_children("ses_root", json::array({session_record("c1", "ses_root", "explore"),
                                                  session_record("x", "elsewhere")}));
  s.server.set_children("c1", json::array({session_record("g1", "c1")}));
  s.server.set_messages("c1", json::array({message("c1", "u1", "user", "look", true),
                                           message("c1", "a1", "assistant", "found it", true, "u1")}));
  s.server.set_status({{"c1", {{"type", "idle"}}}});
  s.start();
  auto got = collect_until(*s.events, [](const std::vector<json>& v) {
    for (const auto& e : v)
      if (e.value("event", "") == "context_usage") return true;
    return false;
  });
  std::vector<std::string> kinds;
  for (const auto& e : got) kinds.push_back(e.value("event", "") + ":" + e.value("native_id", ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"started:c1", "started:g1", "message:c1", "message:c1", "status:c1",
                                             "context_usage:c1"}));
  EXPECT_FALSE(got[0].contains("status"));
  EXPECT_EQ(got[0]["title"], "explore");
  EXPECT_EQ(got[0]["native_event_contract"], 1);
  EXPECT_EQ(got[1]["parent_native_id"], "c1");
  EXPECT_EQ(got[3]["message"], json({{"id", "a1"}, {"role", "assistant"}, {"text", "found it"}, {"final", true}}));
  EXPECT_EQ(got[3]["native_run_id"], "u1");
  EXPECT_EQ(got[3]["native_run_ordered_at"], 1700000000.5);
  EXPECT_EQ(got[4]["status"], "completed");
  EXPECT_EQ(got[5]["context_used_tokens"], 120);
  EXPECT_EQ(got[5]["context_window_max"], 1000);
  EXPECT_EQ(s.server.count_requests("GET /session/x/children"), 0u);
}

TEST(OpenCodeChildren, LiveChildEventsAreConsumedAndQuestionsGoToTheRootHandler) {
  Stream s;
  s.server.set_messages("c1", json::array({message("c1", "u1", "user", "go", true),
                                           message("c1", "a1", "assistant", "Hello", true, "u1")}));
  s.server.set_status({{"c1", {{"type", "idle"}}}});
  s.start();
  s.server.wait_for_event_connections(1);
  s.server.send_event({{"type", "session.created"}, {"properties", {{"info", session_record("c1", "ses_root")}}}});
  s.server.send_event({{"type", "message.updated"},
                       {"properties", {{"info", {{"id", "a1"}, {"sessionID", "c1"}, {"role", "assistant"}, {"parentID", "u1"}}}}}});
  s.server.send_event({{"type", "message.part.updated"},
                       {"properties", {{"part", {{"id", "p1"}, {"messageID", "a1"}, {"sessionID", "c1"}, {"type", "text"}, {"text", "Hel"}}}}}});
  s.server.send_event({{"type", "message.part.delta"},
                       {"properties", {{"sessionID", "c1"}, {"messageID", "a1"}, {"partID", "p1"}, {"field", "text"}, {"delta", "lo"}}}});
  s.server.send_event({{"type", "session.idle"}, {"properties", {{"sessionID", "c1"}}}});
  s.server.send_event({{"type", "session.idle"}, {"properties", {{"sessionID", "third"}}}});
  s.server.send_event({{"type", "question.asked"}, {"properties", {{"sessionID", "c1"}, {"id", "q1"}}}});
  auto got = collect_until(*s.events, has_type("__native_question"));
  std::vector<std::string> kinds;
  for (const auto& e : got) kinds.push_back(e["type"].get<std::string>() + ":" + e.value("event", "") + ":" + e.value("status", ""));
  // The idle child has a run: its history and status give the completion events.
  EXPECT_EQ(kinds, (std::vector<std::string>{"native_subagent:started:running", "native_subagent:status:running",
                                             "native_subagent:message:", "native_subagent:message:",
                                             "native_subagent:message:", "native_subagent:message:",
                                             "native_subagent:status:completed", "native_subagent:context_usage:",
                                             "__native_question::"}));
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[2]["message"]["text"], "Hel");
  EXPECT_EQ(got[3]["message"]["text"], "Hello");
  EXPECT_EQ(got[3]["message"]["id"], "a1");
  EXPECT_EQ(got[1]["run_started"], true);
  EXPECT_EQ(got[5]["message"]["final"], true);
  EXPECT_EQ(got[8]["native_id"], "c1");
  EXPECT_EQ(s.server.count_requests("GET /session/c1/message?limit=20"), 1u);
}

TEST(OpenCodeChildren, IdleChildWithoutRunsDrainsStreamedMessagesFirst) {
  st::OpenCodeChildTree tree;
  auto events = oc_test::make_events();
  st::EventSender sender(events);
  ASSERT_TRUE(st::subagents::register_child_session(tree, "root", session_record("c", "root")));
  st::subagents::accumulate_child_text(tree, "c", "m1", "p", "one", false);
  st::subagents::accumulate_child_text(tree, "c", "m2", "p", "two", false);
  auto tree_ptr = std::shared_ptr<st::OpenCodeChildTree>(&tree, [](auto*) {});
  bool consumed = block(st::subagents::handle_child_event(
      {{"type", "session.error"}, {"properties", {{"sessionID", "c"}, {"error", {{"name", "MessageAbortedError"}}}}}},
      {"http://127.0.0.1:9", ""}, "root", tree_ptr, sender));
  EXPECT_TRUE(consumed);
  auto got = oc_test::drain(*events);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["message"]["text"], "one");
  EXPECT_FALSE(got[0].contains("status"));
  EXPECT_EQ(got[2]["status"], "paused");
  EXPECT_EQ(got[2]["error"], json({{"name", "MessageAbortedError"}}));
  EXPECT_EQ(tree.child_states["c"].status, "paused");
}

TEST(OpenCodeChildren, TreeRulesAndCompletionEvents) {
  st::OpenCodeChildTree tree;
  EXPECT_FALSE(st::subagents::register_child_session(tree, "root", session_record("root", "root")));
  EXPECT_FALSE(st::subagents::register_child_session(tree, "root", session_record("g", "c")));
  EXPECT_TRUE(st::subagents::register_child_session(tree, "root", session_record("c", "root")));
  EXPECT_FALSE(st::subagents::register_child_session(tree, "root", session_record("c", "root")));
  auto started = st::subagents::register_child_session(tree, "root", session_record("g", "c"));
  ASSERT_TRUE(started);
  EXPECT_TRUE((*started)["title"].is_null());
  for (int i = 0; i < 2048; ++i) tree.run_table[{"s", std::to_string(i)}] = "r";
  st::subagents::record_child_message(tree, "c", {{"id", "u"}, {"role", "user"}});
  EXPECT_EQ(tree.run_table.size(), 1u);
  EXPECT_EQ(tree.child_states["c"].run_id, "u");

  auto final = st::subagents::final_child_message(
      {{"id", "msg_korvel_0123456789abcdef0123456789ABCDEF"}, {"role", "assistant"}, {"time", {{"completed", 1}}}, {"finish", "tool-calls"}},
      json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "tool"}}, {{"type", "text"}, {"text", "b"}}}));
  EXPECT_EQ(*final, json({{"id", "msg_korvel_0123456789abcdef0123456789ABCDEF"},
                          {"role", "assistant"},
                          {"text", "a\nb"},
                          {"final", false},
                          {"request_id", "01234567-89ab-cdef-0123-456789abcdef"}}));

  const json msgs = json::array({message("c", "u1", "user", "go", true), message("c", "a1", "assistant", "done", true, "u1")});
  auto busy = st::subagents::child_completion_events("c", "root", msgs, {{"type", "busy"}}, false);
  ASSERT_EQ(busy.size(), 3u);
  EXPECT_EQ(busy[1]["message"]["final"], false);
  EXPECT_EQ(busy[2]["status"], "running");
  auto paused = st::subagents::child_completion_events("c", "root", msgs, nullptr, true);
  EXPECT_EQ(paused.back()["status"], "paused");
  auto retry = st::subagents::child_completion_events("c", "root", json::array(), {{"type", "retry"}}, false);
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_TRUE(retry[0]["error"].is_null());
  EXPECT_FALSE(retry[0].contains("native_run_id"));
}

TEST(OpenCodeChildren, LoadChildTreeChecksAncestry) {
  peers::FakeOpenCodeServer server;
  server.set_children("root", json::array({session_record("c1", "root")}));
  st::OpenCodeNativeHandle handle(access_of(server), "root");
  EXPECT_EQ(block(st::subagents::load_child_tree(handle.core(), "c1", "root")).error(), "Native event stream unavailable");
  auto events = oc_test::make_events();
  {
    std::lock_guard lock(handle.core()->stream_mutex);
    handle.core()->stream_slot = st::EventSender(events);
  }
  EXPECT_TRUE(block(st::subagents::load_child_tree(handle.core(), "c1", "root")));
  EXPECT_EQ(block(st::subagents::load_child_tree(handle.core(), "c1", "ROOT")).error(),
            "Recovered native child ancestry does not match");
}

TEST(OpenCodeChildren, ControlsProveTheParentFirst) {
  peers::FakeOpenCodeServer server;
  server.set_reply("GET", "/session/c1", peers::OcReply::json({{"id", "c1"}, {"parentID", "root"}}));
  server.set_reply("GET", "/session/c2", peers::OcReply::json({{"id", "c2"}, {"parentID", "other"}}));
  st::OpenCodeNativeHandle handle(access_of(server), "root");
  auto core = handle.core();
  EXPECT_EQ(block(st::subagents::send_child_text(core, "c1", "hi", std::nullopt)).error(), "Unknown native child");
  EXPECT_EQ(server.count_requests("GET /session/c1"), 0u);
  for (const char* c : {"c1", "c2"}) st::subagents::register_child_session(*core->tree, "root", session_record(c, "root"));

  auto prompted = block(st::subagents::send_child_text(core, "c1", "hi", "{01234567-89AB-CDEF-0123-456789ABCDEF}"));
  ASSERT_TRUE(prompted) << prompted.error();
  EXPECT_EQ(*prompted, json({{"status", "accepted"}, {"native_run_id", "msg_korvel_0123456789abcdef0123456789abcdef"}}));
  EXPECT_EQ(json::parse(server.wait_for_request("POST /session/c1/prompt_async").body),
            json({{"messageID", "msg_korvel_0123456789abcdef0123456789abcdef"}, {"parts", {{{"text", "hi"}, {"type", "text"}}}}}));

  EXPECT_EQ(*block(st::subagents::interrupt_child(core, "c1")), json({{"status", "accepted"}}));
  EXPECT_EQ(server.wait_for_request("POST /session/c1/abort").body, "{}");
  EXPECT_TRUE(core->tree->paused.contains("c1"));

  server.set_reply("POST", "/session/c1/abort", peers::OcReply{500, "", false});
  auto failed = block(st::subagents::interrupt_child(core, "c1"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("500 Internal Server Error"), std::string::npos);
  EXPECT_FALSE(core->tree->paused.contains("c1"));

  EXPECT_EQ(block(st::subagents::interrupt_child(core, "c2")).error(), "Native child parent changed");
  EXPECT_EQ(server.count_requests("POST /session/c2"), 0u);
  EXPECT_FALSE(block(st::subagents::send_child_text(core, "c1", "hi", "not-a-uuid")));
}

// Replies nested deeper than the reader's limit are refused unread, each as its request's failure.
TEST(OpenCodeChildren, RepliesNestedTooDeepAreRefused) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  peers::FakeOpenCodeServer server;
  server.set_reply("GET", "/session/old", peers::OcReply{200, deep, false});
  auto replaced = block(st::create_or_resume_session(access_of(server), "old", false));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*replaced, std::pair(std::string("ses_1"), true));

  server.set_reply("POST", "/session", peers::OcReply{201, deep, false});
  EXPECT_EQ(block(st::create_or_resume_session(access_of(server), "", false)).error(),
            "parse session: recursion limit exceeded at line 1 column 128");

  server.set_reply("GET", "/config", peers::OcReply{200, deep, false});
  EXPECT_EQ(block(st::get_opencode_json(access_of(server), {"config"}, "", 5s)).error(), "reply is not JSON");

  st::OpenCodeNativeHandle handle(access_of(server), "root");
  st::subagents::register_child_session(*handle.core()->tree, "root", session_record("c1", "root"));
  server.set_reply("GET", "/session/c1", peers::OcReply{200, deep, false});
  EXPECT_EQ(block(st::subagents::interrupt_child(handle.core(), "c1")).error(), "error decoding response body");
}

TEST(OpenCodeChildren, ControlOfAStoppedServerAsksForARetry) {
  peers::RefusedPort gone;
  st::OpenCodeNativeHandle handle({"http://127.0.0.1:" + std::to_string(gone.port()), ""}, "root");
  st::subagents::register_child_session(*handle.core()->tree, "root", session_record("c1", "root"));
  peers::LogCapture logs;
  EXPECT_EQ(block(st::subagents::interrupt_child(handle.core(), "c1")).error(),
            "The native parent runtime stopped; retry to restore the original parent.");
}

// --- compaction ---

TEST(OpenCodeCompaction, StartChecksAndOutcomes) {
  peers::FakeOpenCodeServer server;
  st::OpenCodeNativeHandle handle(access_of(server), "s1");
  auto& core = *handle.core();
  EXPECT_EQ(st::start_compaction(core).error(), "OpenCode event channel is unavailable");
  auto events = oc_test::make_events();
  core.stream_slot = st::EventSender(events);
  EXPECT_EQ(st::start_compaction(core).error(), "OpenCode native session model is unavailable");
  EXPECT_FALSE(core.compaction_active->load());
  core.current_model = json{{"providerID", "p"}, {"modelID", "m"}};
  server.set_reply("POST", "/session/s1/summarize", peers::OcReply{500, "", false});
  ASSERT_TRUE(st::start_compaction(core));
  auto got = collect_until(*events, has_type("korvel.compaction.failed"));
  EXPECT_EQ(got[0]["error"], "OpenCode summarize HTTP 500 Internal Server Error");
  EXPECT_EQ(json::parse(server.wait_for_request("POST /session/s1/summarize").body), *core.current_model);
  server.set_reply("POST", "/session/s1/summarize", peers::OcReply::json(true));
  core.compaction_active->store(true);
  EXPECT_EQ(st::start_compaction(core).error(), "OpenCode compaction is already active");
  core.compaction_active->store(false);
  ASSERT_TRUE(st::start_compaction(core));
  got = collect_until(*events, has_type("korvel.compaction.completed"));
  EXPECT_EQ(got.back(), json({{"type", "korvel.compaction.completed"}}));
}

// --- the session reader ---

struct FrameLog {
  std::mutex mutex;
  std::vector<json> frames;
  std::vector<json> snapshot() {
    std::lock_guard lock(mutex);
    return frames;
  }
  std::vector<json> wait_for(std::string type, std::size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + peers::kWaitTimeout;
    for (;;) {
      auto all = snapshot();
      std::vector<json> hits;
      for (const auto& f : all)
        if (f["type"] == type) hits.push_back(f);
      if (hits.size() >= count) return hits;
      if (std::chrono::steady_clock::now() > deadline) throw peers::WaitTimeout("no frame " + type);
      std::this_thread::sleep_for(2ms);
    }
  }
};

struct ReaderRig {
  FrameLog log;
  std::shared_ptr<cr::CliRunner> runner;
  cr::SessionEvents events = oc_test::make_events();
  cr::IdentityGeneration generation = cr::IdentityGeneration::random();

  explicit ReaderRig(std::string execution = "exec-1") {
    cr::CliRunnerOptions options;
    options.send = [this](json frame) -> asio::awaitable<void> {
      std::lock_guard lock(log.mutex);
      log.frames.push_back(std::move(frame));
      co_return;
    };
    runner = cr::CliRunner::create(std::move(options));
    cr::RuntimeEntry entry;
    entry.key = "key-1";
    entry.execution_id = execution;
    entry.set_generation(generation);
    entry.idle = false;
    block([](std::shared_ptr<cr::CliRunner> r, cr::RuntimeEntry e) -> asio::awaitable<void> {
      auto locking = r->runtime_registry().lock();
      auto table = co_await std::move(locking);
      table->entries.emplace("key-1", std::move(e));
    }(runner, std::move(entry)));
  }
  ~ReaderRig() { block(runner->shutdown_runners()); }
  void start(std::shared_ptr<cr::RuntimeTransport> session = nullptr, st::ReaderHooks hooks = {}) {
    base::async::spawn(
        base::async::default_runtime().executor(),
        st::run_server_session_reader(cr::ReaderStart{runner, "key-1", "ses_1", "exec-1", generation}, events, session, hooks),
        "test");
  }
  void push(json e) { base::async::try_send(*events, std::move(e)); }
};

TEST(OpenCodeReader, TurnCompletesWithUsageAndSubagentsAreForwarded) {
  ReaderRig rig;
  rig.start();
  rig.push({{"type", "text"}, {"sessionID", "ses_1"}, {"part", {{"id", "p"}, {"text", "hi"}}}});
  rig.push({{"type", "native_subagent"}, {"provider", "opencode"}, {"native_id", "c1"}, {"status", "running"}, {"event", "started"}});
  rig.push({{"type", "step_finish"},
            {"sessionID", "ses_1"},
            {"part", {{"reason", "stop"}, {"tokens", {{"input", 10}, {"output", 2}}}, {"context_window_max", 100}}}});
  auto done = rig.log.wait_for("execution.completed");
  EXPECT_EQ(done[0]["data"]["execution_id"], "exec-1");
  EXPECT_EQ(done[0]["data"]["cli_session_id"], "ses_1");
  EXPECT_EQ(done[0]["data"]["usage"]["context_used_tokens"], 12);
  EXPECT_EQ(done[0]["data"]["cost_usd"], 0.0);
  auto streamed = rig.log.wait_for("stream.event", 2);
  EXPECT_EQ(streamed[0]["data"]["event"]["type"], "assistant");
  EXPECT_EQ(streamed[1]["data"]["event"]["native_id"], "c1");
  // The channel ends after the result: the reader closes the runtime, and sends no failure frame.
  { st::EventSender last(rig.events); }
  const auto deadline = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  for (;;) {
    auto table = block(rig.runner->runtime_registry().lock());
    if (table->entries.empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the runtime was not closed";
    table.guard.unlock();
    std::this_thread::sleep_for(5ms);
  }
  for (const auto& f : rig.log.snapshot()) EXPECT_NE(f["type"], "execution.failed");
}

TEST(OpenCodeReader, ChannelEndWithATurnOutstandingFailsItOnce) {
  ReaderRig rig;
  rig.start();
  rig.push({{"type", "__turn_activity"}});
  { st::EventSender last(rig.events); }
  auto failed = rig.log.wait_for("execution.failed");
  EXPECT_EQ(failed[0]["data"]["error"], "Runtime ended before the current turn returned a result");
  EXPECT_EQ(failed[0]["data"]["error_kind"], "session_error");
}

TEST(OpenCodeReader, TwoResultsSendOneTerminalFrameAndTheChannelEndClosesTheRuntimeOnce) {
  ReaderRig rig;
  rig.start();
  const json finish{{"type", "step_finish"}, {"sessionID", "ses_1"}, {"part", {{"reason", "stop"}}}};
  rig.push(finish);
  rig.push(finish);
  rig.log.wait_for("execution.completed");
  { st::EventSender last(rig.events); }
  const auto deadline = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  for (;;) {
    auto table = block(rig.runner->runtime_registry().lock());
    if (table->entries.empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the runtime was not closed";
    table.guard.unlock();
    std::this_thread::sleep_for(5ms);
  }
  int completed = 0;
  for (const auto& f : rig.log.snapshot()) {
    EXPECT_NE(f["type"], "execution.failed");
    completed += f["type"] == "execution.completed";
  }
  EXPECT_EQ(completed, 1);
}

TEST(OpenCodeReader, ACheckpointSummaryTurnIsCapturedAndNothingOfItReachesTheService) {
  ReaderRig rig;
  // The runtime is claimed for a checkpoint, whose summary turn arms the capture.
  const auto uuid = base::text::random_uuid();
  ASSERT_TRUE(uuid);
  const cr::CloseTicket ticket{uuid->canonical(), cr::SessionCloseReason::Checkpoint};
  const cr::exact_close_pump::CheckpointClaim claim{
      "key-1", {rig.generation.entry_id, rig.generation.generation},
      {static_cast<std::uint8_t>(cr::SessionCloseReason::Checkpoint), uuid->bytes}};
  block([](std::shared_ptr<cr::CliRunner> r, cr::CloseTicket t) -> asio::awaitable<void> {
    auto locking = r->runtime_registry().lock();
    auto table = co_await std::move(locking);
    table->entries.at("key-1").close = std::move(t);
  }(rig.runner, ticket));
  cr::exact_close_checkpoint::RegistryCloseRuntimes runtimes(rig.runner);
  ASSERT_TRUE(block(runtimes.begin_summary_turn(claim)));
  st::ReaderHooks hooks;
  hooks.capture_turn_event = &cr::exact_close_checkpoint::capture_summary_output_hook;
  rig.start(nullptr, hooks);
  rig.push({{"type", "text"}, {"sessionID", "ses_1"}, {"part", {{"id", "p"}, {"text", "Decided X."}}}});
  rig.push({{"type", "step_finish"}, {"sessionID", "ses_1"}, {"part", {{"reason", "stop"}}}});
  // Once the summary's result ended the capture, events go to the service again.
  rig.push({{"type", "text"}, {"sessionID", "ses_1"}, {"part", {{"id", "q"}, {"text", "later"}}}});
  auto streamed = rig.log.wait_for("stream.event");
  ASSERT_EQ(rig.log.snapshot().size(), 1u) << json(rig.log.snapshot());
  EXPECT_EQ(streamed[0]["data"]["event"]["message"]["content"][0]["text"], "later");
  const auto capture = block(runtimes.read_capture(claim));
  EXPECT_TRUE(capture.done);
  EXPECT_FALSE(capture.failed);
  EXPECT_EQ(capture.text, "Decided X.");
  block(runtimes.finish_summary_run(claim));
}

TEST(OpenCodeReader, ARuntimeReplacedUnderItsKeyEndsTheReaderWithoutClosingTheNewOne) {
  ReaderRig rig;
  rig.start();
  // The reader has taken its runtime's generation once it forwarded an event.
  rig.push({{"type", "text"}, {"sessionID", "ses_1"}, {"part", {{"id", "p"}, {"text", "hi"}}}});
  rig.log.wait_for("stream.event");
  block([](std::shared_ptr<cr::CliRunner> r) -> asio::awaitable<void> {
    auto locking = r->runtime_registry().lock();
    auto table = co_await std::move(locking);
    table->entries.at("key-1").set_generation(cr::IdentityGeneration::random());
    table->entries.at("key-1").execution_id = "exec-2";
  }(rig.runner));
  rig.push({{"type", "step_finish"}, {"sessionID", "ses_1"}, {"part", {{"reason", "stop"}}}});
  std::this_thread::sleep_for(200ms);
  auto table = block(rig.runner->runtime_registry().lock());
  ASSERT_EQ(table->entries.size(), 1u);
  EXPECT_FALSE(table->entries.at("key-1").close);
  table.guard.unlock();
  EXPECT_EQ(rig.log.snapshot().size(), 1u);  // the event before the replacement, nothing after it
}

TEST(OpenCodeReader, ErrorResultFailsTheExecution) {
  ReaderRig rig;
  rig.start();
  rig.push({{"type", "error"}, {"sessionID", "ses_1"}, {"error", {{"data", {{"message", "rate limit exceeded"}}}}}});
  auto failed = rig.log.wait_for("execution.failed");
  EXPECT_EQ(failed[0]["data"]["error"], "rate limit exceeded");
  EXPECT_EQ(failed[0]["data"]["error_kind"], "rate_limit");
  EXPECT_EQ(failed[0]["data"]["prompt_not_started"], true);
}

TEST(OpenCodeReader, AgentQuestionsAreRejectedNotLeftWaiting) {
  peers::FakeOpenCodeServer server;
  ReaderRig rig;
  auto handle = std::make_shared<st::OpenCodeNativeHandle>(access_of(server), "ses_1");
  block([](std::shared_ptr<cr::CliRunner> r, std::shared_ptr<cr::RuntimeTransport> t) -> asio::awaitable<void> {
    auto locking = r->runtime_registry().lock();
    auto table = co_await std::move(locking);
    table->entries.at("key-1").transport = std::move(t);
  }(rig.runner, handle));
  rig.start(handle);
  handle.reset();
  // A question list without questions cannot be asked: the agent gets the rejection at once.
  rig.push({{"type", "__native_question"}, {"request_id", "q 1"}, {"native_id", "ses_1"}, {"runtime", "opencode"}});
  EXPECT_EQ(server.wait_for_request("POST /question/q%201/reject").header("Authorization"), kAuth);
}

// One execution end to end: session, stream, prompt, events of the root session and a child,
// and the frames the service receives.
TEST(OpenCodeExecution, RunsAgainstTheScriptedServer) {
  peers::FakeOpenCodeServer server;
  cr::TransportServices services;
  st::fill_transport_services(services);
  auto connected = block(services.create_or_resume_session(cr::ServerEndpoint{server.base_url(), kAuth}, "", false));
  ASSERT_TRUE(connected) << connected.error();
  ReaderRig rig;
  services.replace_event_stream(*connected->session, rig.events);
  server.wait_for_event_connections(1);
  rig.start(connected->session);
  ASSERT_TRUE(block(services.deliver_prompt(*connected->session, "Find the bug.")));
  const std::string root = connected->session_id;
  auto part = [&](json p) {
    p["sessionID"] = root;
    return json{{"type", "message.part.updated"}, {"properties", {{"part", std::move(p)}}}};
  };
  server.send_event({{"type", "message.updated"},
                     {"properties", {{"info", {{"id", "m2"}, {"sessionID", root}, {"role", "assistant"}, {"parentID", "m1"}}}}}});
  server.send_event({{"type", "session.created"}, {"properties", {{"info", session_record("child", root, "explore")}}}});
  server.send_event(part({{"type", "tool"}, {"id", "t1"}, {"tool", "read"}, {"state", {{"status", "completed"}, {"output", "ok"}}}}));
  server.send_event(part({{"type", "text"}, {"id", "p1"}, {"messageID", "m2"}, {"text", "Found it."}, {"time", {{"end", 1}}}}));
  server.send_event(part({{"type", "step-finish"}, {"reason", "stop"}, {"messageID", "m2"}, {"tokens", {{"input", 40}, {"output", 2}}}}));
  server.send_event({{"type", "session.idle"}, {"properties", {{"sessionID", root}}}});
  auto done = rig.log.wait_for("execution.completed");
  EXPECT_EQ(done[0]["data"]["usage"]["input_tokens"], 40);
  std::vector<std::string> events;
  for (const auto& f : rig.log.snapshot()) {
    if (f["type"] != "stream.event") continue;
    const auto& e = f["data"]["event"];
    events.push_back(e["type"].get<std::string>() + (e.contains("event") ? ":" + e["event"].get<std::string>() : ""));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"native_subagent:started", "assistant", "tool_result", "assistant",
                                              "assistant"}));
  for (const auto& f : rig.log.snapshot()) EXPECT_NE(f["type"], "execution.failed");
  connected->session->interrupt();
  server.drop_streams();
}

// --- the table of the start road ---

TEST(OpenCodeServices, FillsTheOpenCodeMembers) {
  cr::TransportServices services;
  st::fill_transport_services(services);
  auto filled = cr::TransportServices::with_defaults(std::move(services));
  EXPECT_TRUE(filled.opencode_built);
  peers::FakeOpenCodeServer server;
  auto connected = block(filled.create_or_resume_session(cr::ServerEndpoint{server.base_url(), kAuth}, "", false));
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(connected->session_id, "ses_1");
  ASSERT_TRUE(block(filled.deliver_prompt(*connected->session, "go")));
  server.wait_for_request("POST /session/ses_1/prompt_async");
}

}  // namespace
