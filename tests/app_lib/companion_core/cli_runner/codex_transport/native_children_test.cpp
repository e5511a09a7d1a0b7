// The native children of a Codex runtime: the message buffer and the registry's notification
// handling as direct calls with a manual clock, then the acknowledged requests, discovery, resume
// and child input against the app server double over loopback on the multi-threaded runtime.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_children.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "peers/codex_app_server.hpp"
#include "peers/probe.hpp"
#include "peers/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace ct = app_lib::companion_core::cli_runner::codex_transport;
namespace nc = app_lib::companion_core::cli_runner::codex_transport::native_children;
namespace buf = app_lib::companion_core::cli_runner::native_children;
using peers::CodexAppServer;

// --- the message buffer ---

TEST(MessageBuffer, FlushesAtMostEveryHundredMillisecondsAndKeepsItsBounds) {
  buf::MessageBuffer b;
  const auto t0 = std::chrono::steady_clock::time_point{};
  EXPECT_EQ(buf::upsert_native_child(b, t0, "c", "m", "0", "He", true), "He");
  EXPECT_EQ(buf::upsert_native_child(b, t0 + 99ms, "c", "m", "0", "llo", true), std::nullopt);
  EXPECT_TRUE(b.pending.contains(buf::MessageBuffer::Key{"c", "m"}));
  EXPECT_EQ(buf::upsert_native_child(b, t0 + 100ms, "c", "m", "1", "!", true), "Hello!");
  EXPECT_EQ(buf::upsert_native_child(b, t0 + 300ms, "c", "m", "0", "Bye", false), "Bye!");  // replaced

  // Pending text comes out once as a final message; flushed keys give nothing more.
  EXPECT_EQ(buf::upsert_native_child(b, t0 + 310ms, "c", "m", "1", "?", true), std::nullopt);
  auto finals = buf::append_child_message(b, t0 + 320ms, "c");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0], json::parse(R"({"id":"m","role":"assistant","text":"Bye!?","final":true})"));
  EXPECT_TRUE(buf::append_child_message(b, t0 + 330ms, "c").empty());

  // 128,000 characters per key (counted as characters, not bytes).
  buf::MessageBuffer big;
  std::string wide;
  for (int i = 0; i < 127'999; ++i) wide += "é";
  EXPECT_EQ(buf::char_count(*buf::upsert_native_child(big, t0, "c", "k", "0", wide, true)), 127'999u);
  auto full = buf::upsert_native_child(big, t0 + 1s, "c", "k", "1", "abc", true);
  EXPECT_EQ(buf::char_count(*full), 128'000u);
  EXPECT_TRUE(full->ends_with("a"));

  // 200 parts per key; 200 keys, the oldest forgotten everywhere.
  buf::MessageBuffer parts;
  for (int i = 0; i < 200; ++i) buf::upsert_native_child(parts, t0, "c", "k", std::to_string(i), "x", true);
  EXPECT_EQ(buf::upsert_native_child(parts, t0 + 1s, "c", "k", "200", "y", true), std::nullopt);
  const buf::MessageBuffer::Key key{"c", "k"};
  EXPECT_EQ(parts.items[key].size(), 200u);
  buf::MessageBuffer keys;
  for (int i = 0; i < 201; ++i) buf::upsert_native_child(keys, t0, "c", std::to_string(i), "0", "x", true);
  EXPECT_EQ(keys.order.size(), 200u);
  const buf::MessageBuffer::Key oldest{"c", "0"};
  EXPECT_FALSE(keys.items.contains(oldest));
  EXPECT_FALSE(keys.last_flush.contains(oldest));
  buf::remove_native_child(keys, "c", "5");
  EXPECT_EQ(keys.order.size(), 199u);
}

// --- the registry, by direct calls ---

class RegistryTest : public ::testing::Test {
 protected:
  asio::io_context io;
  base::async::ManualClock clock;
  cr::SessionEvents events = base::async::make_unbounded_channel<json>(io.get_executor());
  nc::NativeChildRegistry reg{"root", events, clock};

  std::vector<json> drain() {
    std::vector<json> out;
    while (events->try_receive([&](boost::system::error_code, json v) { out.push_back(std::move(v)); })) {
    }
    return out;
  }
  bool note(std::string method, json params) {
    return nc::handle_child_notification(reg, json{{"method", std::move(method)}, {"params", std::move(params)}});
  }
  void start_child(std::string id, std::string parent = "root") {
    note("thread/started", {{"thread", {{"id", id}, {"parentThreadId", parent}}}});
  }
};

TEST_F(RegistryTest, ChildrenOfTheTreeAreRegisteredStartedAndQueuedForResume) {
  EXPECT_FALSE(note("thread/started", {{"thread", {{"id", "stray"}, {"parentThreadId", "elsewhere"}}}}));
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(note("thread/started", {{"thread", {{"id", "c1"}, {"parentThreadId", "root"}, {"model", "gpt"}}}}));
  auto started = drain();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["event"], "started");
  EXPECT_EQ(started[0]["status"], "running");
  EXPECT_EQ(started[0]["parent_native_id"], "root");
  EXPECT_EQ(started[0]["prompt"], nullptr);
  EXPECT_EQ(started[0]["model"], "gpt");
  EXPECT_EQ(started[0]["native_event_contract"], 1);

  // A spawn call of a child registers its receivers under it; naming a known child again
  // describes it.
  json spawn = {{"type", "collabAgentToolCall"}, {"tool", "spawnAgent"}, {"senderThreadId", "c1"},
                {"receiverThreadIds", {"g1", 5}}, {"prompt", "dig"}};
  EXPECT_TRUE(note("item/started", {{"threadId", "c1"}, {"item", spawn}}));
  EXPECT_TRUE(note("item/completed", {{"threadId", "c1"}, {"item", spawn}}));
  auto spawned = drain();
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(spawned[0]["event"], "started");
  EXPECT_EQ(spawned[0]["native_id"], "g1");
  EXPECT_EQ(spawned[0]["parent_native_id"], "c1");
  EXPECT_EQ(spawned[0]["prompt"], "dig");
  EXPECT_EQ(spawned[1]["event"], "description");
  EXPECT_EQ(nc::take_resume_queue(reg), (std::vector<std::string>{"c1", "g1"}));
  EXPECT_TRUE(nc::take_resume_queue(reg).empty());

  // thread/started again from the same parent gives a label when the agent path has a title.
  note("thread/started", {{"thread", {{"id", "g1"}, {"parentThreadId", "c1"},
                                      {"source", {{"subAgent", {{"thread_spawn", {{"agent_path", "/root/korvel_task_0123456789abcdef0123456789abcdef"}}}}}}}}}});
  auto label = drain();
  ASSERT_EQ(label.size(), 1u);
  EXPECT_EQ(label[0]["title"], "korvel_task_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(label[0]["accepted_task_id"], "01234567-89ab-cdef-0123-456789abcdef");
  note("thread/started", {{"thread", {{"id", "g1"}, {"parentThreadId", "c1"},
                                      {"source", {{"subAgent", {{"thread_spawn", {{"agent_path", "worker"}}}}}}}}}});
  EXPECT_TRUE(drain().empty());
}

TEST(SpawnPaths, TitlesAndAcceptedTaskIds) {
  auto thread = [](const char* path) {
    return json{{"source", {{"subAgent", {{"thread_spawn", {{"agent_path", path}}}}}}}};
  };
  EXPECT_EQ(nc::spawn_agent_title(thread("/root/worker")), "worker");
  EXPECT_EQ(nc::spawn_agent_title(thread("a/")), "");
  EXPECT_EQ(nc::spawn_agent_title(thread("worker")), std::nullopt);
  EXPECT_EQ(nc::spawn_agent_title(json::object()), std::nullopt);
  EXPECT_EQ(nc::spawn_accepted_task_id(thread("/korvel_task_0123456789ABCDEF0123456789abcdef")), std::nullopt);
  EXPECT_EQ(nc::spawn_accepted_task_id(thread("/korvel_task_0123456789abcdef0123456789abcde")), std::nullopt);
  EXPECT_EQ(nc::spawn_accepted_task_id(thread("x/korvel_task_ffffffffffffffffffffffffffffffff")),
            "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST_F(RegistryTest, TurnsStatusesMessagesAndUsageOfAChildBecomeEvents) {
  start_child("c1");
  drain();
  EXPECT_TRUE(note("turn/started", {{"threadId", "c1"}, {"turn", {{"id", "t1"}, {"startedAt", 17}}}}));
  auto turn = drain();
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0]["status"], "running");
  EXPECT_EQ(turn[0]["native_run_id"], "t1");
  EXPECT_EQ(turn[0]["run_started"], true);
  EXPECT_EQ(turn[0]["native_run_started_at"], 17);
  // Another turn's completion is ignored.
  note("turn/completed", {{"threadId", "c1"}, {"turn", {{"id", "t0"}, {"status", "completed"}}}});
  EXPECT_TRUE(drain().empty());

  // Deltas within 100 ms give one progress message; the rest is flushed when the child rests.
  note("item/agentMessage/delta", {{"threadId", "c1"}, {"itemId", "m1"}, {"delta", "Hel"}});
  clock.advance(50ms);
  note("item/agentMessage/delta", {{"threadId", "c1"}, {"itemId", "m1"}, {"delta", "lo"}});
  auto progress = drain();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["message"], json::parse(R"({"id":"m1","role":"assistant","text":"Hel","final":false})"));
  EXPECT_FALSE(progress[0].contains("native_run_id"));  // the delta names no turn
  note("thread/status/changed", {{"threadId", "c1"}, {"status", {{"type", "idle"}}}});
  auto rested = drain();
  ASSERT_EQ(rested.size(), 2u);
  EXPECT_EQ(rested[0]["message"], json::parse(R"({"id":"m1","role":"assistant","text":"Hello","final":true})"));
  EXPECT_EQ(rested[1]["event"], "status");
  EXPECT_EQ(rested[1]["status"], "idle");
  EXPECT_EQ(rested[1]["occupancy"], json::parse(R"({"state":"retained","scope":"provider_runtime","evidence":"thread/status/changed"})"));
  note("thread/status/changed", {{"threadId", "c1"}, {"status", {{"type", "notLoaded"}}}});
  auto released = drain();
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]["event"], "runtime_state");
  EXPECT_EQ(released[0]["occupancy"]["state"], "released");

  // A completed agent message replaces its buffered fragments.
  note("item/agentMessage/delta", {{"threadId", "c1"}, {"itemId", "m2"}, {"delta", "Par"}});
  drain();
  note("item/completed", {{"threadId", "c1"}, {"turnId", "t2"}, {"item", {{"type", "agentMessage"}, {"id", "m2"}, {"text", "Partial no more"}, {"phase", "commentary"}}}});
  auto message = drain();
  ASSERT_EQ(message.size(), 1u);
  EXPECT_EQ(message[0]["message"], json::parse(R"({"id":"m2","role":"assistant","text":"Partial no more","final":false})"));
  EXPECT_EQ(message[0]["native_run_id"], "t2");
  EXPECT_TRUE(buf::append_child_message(reg.stream, clock.now(), "c1").empty());

  // Tool items become activity messages.
  note("item/started", {{"threadId", "c1"}, {"item", {{"type", "commandExecution"}, {"id", "x1"}}}});
  auto tool = drain();
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_EQ(tool[0]["message"]["text"], "Using commandExecution");
  EXPECT_EQ(tool[0]["message"]["id"], "tool:x1");

  // Usage: the same numbers twice send one event; a compaction keeps the window only.
  json usage = {{"threadId", "c1"}, {"tokenUsage", {{"last", {{"totalTokens", 900}}}, {"modelContextWindow", 4000}}}};
  note("thread/tokenUsage/updated", usage);
  note("thread/tokenUsage/updated", usage);
  note("thread/compacted", {{"threadId", "c1"}});
  auto usages = drain();
  ASSERT_EQ(usages.size(), 2u);
  EXPECT_EQ(usages[0]["context_used_tokens"], 900);
  EXPECT_EQ(usages[0]["context_window_max"], 4000);
  EXPECT_EQ(usages[1]["context_used_tokens"], nullptr);
  EXPECT_EQ(usages[1]["context_window_max"], 4000);
}

TEST_F(RegistryTest, ActivityHintsCountsSnapshotsAndReplies) {
  json activity = {{"type", "subAgentActivity"}, {"agentThreadId", "ghost"}, {"kind", "started"}};
  EXPECT_FALSE(note("item/completed", {{"threadId", "root"}, {"item", activity}}));
  EXPECT_TRUE(reg.descendants_hinted.exchange(false));
  note("item/completed", {{"threadId", "root"}, {"item", activity}});
  EXPECT_FALSE(reg.descendants_hinted.load());
  EXPECT_EQ(reg.activity_hints.size(), 1u);

  EXPECT_EQ(nc::child_snapshot_count(reg), 0u);
  EXPECT_TRUE(nc::note_discovery_request(reg));
  EXPECT_FALSE(nc::note_discovery_request(reg));
  EXPECT_EQ(nc::child_snapshot_count(reg), 1u);
  start_child("c1");
  start_child("c2");
  EXPECT_EQ(nc::child_snapshot_count(reg), 3u);
  note("item/completed", {{"threadId", "root"}, {"item", {{"type", "subAgentActivity"}, {"agentThreadId", "c2"}, {"kind", "completed"}}}});
  EXPECT_EQ(nc::child_snapshot_count(reg), 2u);
  EXPECT_TRUE(nc::snapshot_children(reg).empty());  // no identity recorded yet
  EXPECT_EQ(nc::first_identity_for_native_id_locked(reg, "c1", "exec-1"), "exec-1");
  EXPECT_EQ(nc::first_identity_for_native_id_locked(reg, "c1", "exec-2"), "exec-1");
  EXPECT_EQ(nc::first_identity_for_native_id_locked(reg, "", "exec-3"), "exec-3");
  auto snaps = nc::snapshot_children(reg);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].native_id, "c1");
  EXPECT_EQ(snaps[0].identity, "exec-1");

  // Replies complete the native request waiting for them, and only those.
  auto [tx, rx] = base::async::oneshot<json>();
  reg.pending_requests.emplace(41, std::move(tx));
  EXPECT_FALSE(nc::handle_child_notification(reg, json{{"id", 41}}));
  EXPECT_TRUE(nc::handle_child_notification(reg, json{{"id", 41}, {"result", nullptr}}));
  EXPECT_FALSE(nc::handle_child_notification(reg, json{{"id", 41}, {"result", nullptr}}));
  EXPECT_EQ(rx.try_receive(), (json{{"id", 41}, {"result", nullptr}}));
}

// --- against the app server double ---

class NativeChildrenTest : public ::testing::Test {
 protected:
  base::async::Runtime runtime{base::async::Runtime::Options{3, 1}};
  base::async::ManualClock clock;
  CodexAppServer server;
  cr::SessionEvents events = base::async::make_unbounded_channel<json>(runtime.executor());
  std::shared_ptr<ct::CodexTransport> transport;
  std::shared_ptr<ct::CodexShared> shared;

  ~NativeChildrenTest() override {
    shared.reset();
    transport.reset();
    runtime.shutdown();
  }

  void start() {
    ct::ThreadStartInputs in;
    in.url = server.url();
    in.events = events;
    in.clock = &clock;
    auto started = runtime.block_on(ct::start_codex_thread(std::move(in)));
    ASSERT_TRUE(started) << started.error();
    transport = *started;
    shared = transport->shared();
  }

  json next_event() {
    auto rx = [](cr::SessionEvents ev) -> asio::awaitable<std::optional<json>> {
      auto receiving = base::async::receive(*ev);
      co_return co_await std::move(receiving);
    };
    auto out = runtime.block_on(base::async::with_timeout(base::async::real_clock(), peers::kWaitTimeout, rx(events)));
    if (!out || !*out) throw peers::WaitTimeout("no event from the Codex transport");
    return **out;
  }
  json next_event_named(const std::string& name) {
    for (;;) {
      json e = next_event();
      if (e.value("event", "") == name) return e;
    }
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return runtime.block_on(std::move(aw));
  }

  nc::NativeResult request(std::string method, json params) {
    return run(nc::request_with_ack(*shared->native_children, shared->writer, shared->take_request_id(), std::move(method),
                                    std::move(params)));
  }
  std::expected<bool, nc::NativeRequestError> input(std::optional<std::vector<json>> items, std::string child,
                                                    std::optional<std::string> control = std::nullopt) {
    return run(nc::send_child_input(std::move(items), shared->native_children, shared->writer, shared->next_request_id,
                                    std::move(child), std::move(control)));
  }
  static std::string text(const nc::NativeRequestError& e) { return nc::error_text(e); }
  // Waits for the end of the discovery started with the thread and of the resumes of the
  // children it found.
  void wait_discovered() {
    auto running = [&] {
      auto& registry = *shared->native_children;
      std::lock_guard flags(registry.flags_mutex);
      std::lock_guard pending(registry.pending_mutex);
      std::lock_guard queue(registry.resume_mutex);
      return registry.discovery_running || !registry.pending_requests.empty() || !registry.resume_queue.empty();
    };
    peers::wait_until([&] { return !running(); }, "the discovery and the resumes of its children to end");
    ASSERT_FALSE(running());
  }
};

TEST_F(NativeChildrenTest, RepliesToNativeRequestsAreReadAsResultsOrRejections) {
  start();
  server.wait_for_request("thread/list");  // the discovery after the thread start
  struct Case {
    json reply;  // the reply's members besides id
    std::string outcome;
  } cases[] = {
      {{{"result", {{"ok", true}}}}, R"({"ok":true})"},
      {{{"result", nullptr}}, "null"},
      {{{"error", {{"code", -32600}, {"message", "x"}}}}, "Native child request rejected (Some(-32600)): x"},
      {{{"error", nullptr}}, "Native child request rejected (None): Invalid native RPC error"},
      {{{"error", {{"code", 1.5}, {"message", "m"}}}}, "Native child request rejected (None): m"},
      {{{"error", {{"code", 18446744073709551615u}, {"message", "m"}}}}, "Native child request rejected (None): m"},
      {{{"error", "plain"}}, "Native child request rejected (None): Invalid native RPC error"},
      {{{"result", 1}, {"error", {{"code", 3}, {"message", "both"}}}}, "Native child request rejected (Some(3)): both"},
  };
  for (const auto& c : cases) {
    server.on("probe/method", [&](const json& r) {
      json reply = c.reply;
      reply["id"] = r["id"];
      return CodexAppServer::Answer{{reply}};
    });
    auto got = request("probe/method", json::object());
    EXPECT_EQ(got ? got->dump() : text(got.error()), c.outcome) << c.reply;
  }
}

TEST_F(NativeChildrenTest, AnUnansweredRequestTimesOutAndAClosedTransportEndsTheWait) {
  server.on("probe/method", [](const json& r) {
    // A message with the id but neither result nor error is no reply.
    return CodexAppServer::Answer{{json{{"id", r["id"]}, {"method", "x"}}}};
  });
  start();
  wait_discovered();
  auto probe = std::make_shared<peers::Probe<nc::NativeResult>>();
  base::async::spawn(runtime.executor(),
                     [](std::shared_ptr<ct::CodexShared> s, std::shared_ptr<peers::Probe<nc::NativeResult>> out) -> asio::awaitable<void> {
                       auto r = co_await nc::request_with_ack(*s->native_children, s->writer, s->take_request_id(), "probe/method", json::object());
                       out->set(std::move(r));
                     }(shared, probe),
                     "test");
  server.wait_for_request("probe/method");
  // The acknowledgement wait is armed once the request is queued; time moves only then.
  const auto armed = clock.now() + 30s;
  peers::wait_until([&] { return clock.next_deadline() == armed; }, "the acknowledgement wait to be armed");
  ASSERT_EQ(clock.next_deadline(), armed);
  clock.advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(probe->has_value());
  clock.advance(1s);
  peers::wait_until([&] { return probe->has_value(); }, "the request to end");
  ASSERT_TRUE(probe->has_value());
  EXPECT_EQ(text((*probe)->error()), "Native request acknowledgement timed out; delivery unknown");
  EXPECT_TRUE(shared->native_children->pending_requests.empty());

  auto waiting = std::make_shared<peers::Probe<nc::NativeResult>>();
  server.on("probe/method", [](const json&) { return CodexAppServer::Answer::silence(); });
  base::async::spawn(runtime.executor(),
                     [](std::shared_ptr<ct::CodexShared> s, std::shared_ptr<peers::Probe<nc::NativeResult>> out) -> asio::awaitable<void> {
                       auto r = co_await nc::request_with_ack(*s->native_children, s->writer, s->take_request_id(), "probe/method", json::object());
                       out->set(std::move(r));
                     }(shared, waiting),
                     "test");
  server.wait_for_request("probe/method");
  server.drop();
  peers::wait_until([&] { return waiting->has_value(); }, "the request to end once the socket dropped");
  ASSERT_TRUE(waiting->has_value());
  EXPECT_EQ(text((*waiting)->error()), "Native transport closed; delivery unknown");
  auto after = request("probe/method", json::object());
  EXPECT_EQ(text(after.error()), "channel closed");
  EXPECT_TRUE(shared->native_children->pending_requests.empty());
}

TEST_F(NativeChildrenTest, ARequestAfterTheRegistryClosedIsNotSentAndWaitsForNothing) {
  start();
  wait_discovered();
  nc::close_registry(*shared->native_children);  // the socket itself is still open
  auto after = request("probe/method", json::object());
  EXPECT_EQ(text(after.error()), "channel closed");
  EXPECT_TRUE(shared->native_children->pending_requests.empty());
}

TEST_F(NativeChildrenTest, DiscoveryFollowsCursorsRegistersTheTreeAndResumesEachChild) {
  server.add_child_thread("g1", "c1");  // listed before its parent
  server.add_child_thread("c1", "thread-1", {{"model", "gpt-child"}});
  server.add_child_thread("lost", "nobody");
  int page = 0;
  server.on("thread/list", [&](const json& r) {
    ++page;
    json data = json::array();
    json next = nullptr;
    if (page == 1) next = "c1";  // the first page (at start-up) is empty; two more follow
    if (page == 2) next = "c2";
    if (page == 3) data = json::array({{{"id", "g1"}, {"parentThreadId", "c1"}}, {{"id", "c1"}, {"parentThreadId", "thread-1"}},
                                       {{"id", "lost"}, {"parentThreadId", "nobody"}}});
    return CodexAppServer::Answer::result(r["id"], {{"data", data}, {"nextCursor", next}});
  });
  start();
  EXPECT_FALSE(server.wait_for_request("thread/list")["params"].contains("cursor"));
  EXPECT_EQ(server.wait_for_request("thread/list")["params"]["cursor"], "c1");
  json third = server.wait_for_request("thread/list");
  EXPECT_EQ(third["params"], json::parse(R"({"ancestorThreadId":"thread-1","cursor":"c2","limit":100,
      "sourceKinds":["subAgent","subAgentReview","subAgentCompact","subAgentThreadSpawn","subAgentOther"]})"));
  // Each new child is resumed (by the pass, or by the turn loop, which takes the same queue).
  std::set<json> resumed{server.wait_for_request("thread/resume")["params"]["threadId"],
                         server.wait_for_request("thread/resume")["params"]["threadId"]};
  EXPECT_EQ(resumed, (std::set<json>{"c1", "g1"}));
  json c1 = next_event_named("started");
  EXPECT_EQ(c1["native_id"], "c1");
  EXPECT_FALSE(c1.contains("status"));  // restored
  EXPECT_EQ(next_event_named("started")["native_id"], "g1");
  wait_discovered();
  peers::wait_until([&] { return nc::child_snapshot_count(*shared->native_children) == 0; },
                    "both children to be idle");
  EXPECT_EQ(nc::child_snapshot_count(*shared->native_children), 0u);  // both idle once resumed
  EXPECT_FALSE(nc::is_known_child(*shared->native_children, "lost"));
  std::lock_guard lock(shared->native_children->children_mutex);
  EXPECT_EQ(shared->native_children->children["c1"].model, "gpt-child");
}

TEST_F(NativeChildrenTest, APassFailsOnBadCursorsWithoutRegistering) {
  start();
  wait_discovered();
  struct Case {
    std::vector<json> cursors;
    std::string failure;
    int requests;
  } cases[] = {
      {{"a", "b", "a"}, "Repeated native descendant cursor", 3},
      {{""}, "Invalid descendant cursor", 1},
      {{5}, "Invalid descendant cursor", 1},
  };
  for (const auto& c : cases) {
    int n = 0;
    server.on("thread/list", [&](const json& r) {
      json data = json::array({{{"id", "c9"}, {"parentThreadId", "thread-1"}}});
      return CodexAppServer::Answer::result(r["id"], {{"data", data}, {"nextCursor", c.cursors[n++]}});
    });
    auto pass = run(nc::discover_and_resume_children(shared->native_children, shared->writer, shared->next_request_id));
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error(), c.failure);
    EXPECT_EQ(n, c.requests);
    EXPECT_FALSE(nc::is_known_child(*shared->native_children, "c9"));
  }
  int pages = 0;
  server.on("thread/list", [&](const json& r) {
    ++pages;
    return CodexAppServer::Answer::result(r["id"], {{"data", json::array()}, {"nextCursor", "p" + std::to_string(pages)}});
  });
  auto endless = run(nc::discover_and_resume_children(shared->native_children, shared->writer, shared->next_request_id));
  EXPECT_EQ(endless.error(), "Native descendant discovery exceeded page limit");
  EXPECT_EQ(pages, 100);
  server.on("thread/list", [&](const json& r) { return CodexAppServer::Answer::result(r["id"], {{"data", "x"}}); });
  EXPECT_EQ(run(nc::discover_and_resume_children(shared->native_children, shared->writer, shared->next_request_id)).error(),
            "Invalid native descendant page");
}

TEST_F(NativeChildrenTest, ResumeRebuildsTheChildsLastTurn) {
  json items = json::array();
  for (int i = 0; i < 250; ++i) items.push_back({{"type", "agentMessage"}, {"id", "m" + std::to_string(i)}, {"text", "t" + std::to_string(i)}});
  items[249]["phase"] = "commentary";
  items.push_back({{"type", "agentMessage"}, {"id", "empty"}, {"text", ""}});
  items.push_back({{"type", "reasoning"}, {"id", "r"}, {"text", "hm"}});
  server.add_child_thread("c1", "thread-1",
                          {{"status", {{"type", "idle"}}},
                           {"turns", {{{"id", "t0"}, {"status", "completed"}}, {{"id", "t1"}, {"status", "interrupted"}, {"items", items}}}}});
  server.add_child_thread("c2", "thread-1",
                          {{"status", {{"type", "active"}}},
                           {"turns", {{{"id", "a"}, {"status", "completed"}}, {{"id", "b"}, {"status", "inProgress"}}, {{"id", "c"}, {"status", "completed"}}}}});
  server.add_child_thread("c3", "thread-1", {{"status", {{"type", "active"}}}});
  start();
  wait_discovered();
  // discovery found them; c3 reports active with no turn in progress.
  auto c3 = run(nc::resume_native_child(shared->native_children, shared->writer, "c3", shared->take_request_id()));
  EXPECT_EQ(c3.error(), "Active native child turn identity is unavailable");
  auto c2 = run(nc::resume_native_child(shared->native_children, shared->writer, "c2", shared->take_request_id()));
  ASSERT_TRUE(c2) << c2.error();
  EXPECT_EQ(*c2, "b");
  auto c1 = run(nc::resume_native_child(shared->native_children, shared->writer, "c1", shared->take_request_id()));
  ASSERT_TRUE(c1) << c1.error();
  EXPECT_EQ(*c1, std::nullopt);
  std::vector<json> messages;
  for (int statuses = 0; statuses < 2;) {
    json e = next_event();
    if (e.value("native_id", "") != "c1") continue;
    if (e.value("event", "") == "message") messages.push_back(e["message"]);
    if (e.value("event", "") == "status") {
      EXPECT_EQ(e["status"], "interrupted");
      ++statuses;
    }
  }
  // Two resumes (discovery's, then this one) each rebuild the qualifying items among the last
  // 200: m52 to m249.
  ASSERT_EQ(messages.size(), 396u);
  EXPECT_EQ(messages[198]["id"], "m52");
  EXPECT_EQ(messages[395]["id"], "m249");
  for (const auto& m : messages) EXPECT_EQ(m["final"], false);  // the turn was not completed

  server.on("thread/resume", [](const json& r) {
    return CodexAppServer::Answer::result(r["id"], {{"thread", {{"id", "c1"}, {"parentThreadId", "other"}}}});
  });
  auto mismatch = run(nc::resume_native_child(shared->native_children, shared->writer, "c1", shared->take_request_id()));
  EXPECT_EQ(mismatch.error(), "Native child resume returned mismatched identity");
  EXPECT_EQ(run(nc::resume_native_child(shared->native_children, shared->writer, "nope", 1)).error(), "Unknown native child");
}

TEST_F(NativeChildrenTest, InputStartsOrSteersTheChildsTurnAndInterruptsOnlyARunningOne) {
  server.add_child_thread("idle", "thread-1", {{"status", {{"type", "idle"}}}});
  server.add_child_thread("busy", "thread-1",
                          {{"status", {{"type", "active"}}}, {"turns", {{{"id", "tb"}, {"status", "inProgress"}}}}});
  start();
  server.wait_for_request("thread/list");
  wait_discovered();
  const std::vector<json> hello = {{{"type", "text"}, {"text", "hello"}}};

  EXPECT_EQ(text(input(hello, "stranger").error()), "Unknown native child; ownership must be proven before control");
  EXPECT_EQ(text(input(std::vector<json>{{{"type", "text"}, {"text", "   "}}}, "idle").error()), "Native child input must contain text");
  EXPECT_EQ(text(input(std::vector<json>{}, "idle").error()), "Native child input must contain text");

  auto started = input(std::vector<json>{{{"type", "image"}, {"url", "u"}}}, "idle", "req-1");
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started);
  json turn_start = server.wait_for_request("turn/start");
  EXPECT_EQ(turn_start["params"], json::parse(R"({"threadId":"idle","input":[{"type":"image","url":"u"}]})"));
  json accepted = next_event_named("control_result");
  EXPECT_EQ(accepted["request_id"], "req-1");
  EXPECT_EQ(accepted["status"], "accepted");
  EXPECT_EQ(accepted["native_run_id"], server.last_turn_id());

  server.on("turn/steer", [](const json& r) { return CodexAppServer::Answer::result(r["id"], {{"turnId", "tb"}}); });
  EXPECT_TRUE(*input(hello, "busy"));
  EXPECT_EQ(server.wait_for_request("turn/steer")["params"]["expectedTurnId"], "tb");
  server.on("turn/steer", [](const json& r) { return CodexAppServer::Answer::result(r["id"], {{"turnId", "other"}}); });
  EXPECT_EQ(text(input(hello, "busy", "req-2").error()), "Native child steering acknowledgement changed turn identity");
  server.on("turn/steer", [](const json& r) { return CodexAppServer::Answer::error(r["id"], -32600, "no"); });
  auto refused = input(hello, "busy");
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<nc::Rejected>(refused.error()));
  EXPECT_EQ(std::get<nc::Rejected>(refused.error()).code, -32600);

  EXPECT_TRUE(*input(std::nullopt, "busy"));
  EXPECT_EQ(server.wait_for_request("turn/interrupt")["params"], json::parse(R"({"threadId":"busy","turnId":"tb"})"));
  const auto before = server.received().size();
  EXPECT_FALSE(*input(std::nullopt, "idle"));
  auto after = server.received();
  ASSERT_EQ(after.size(), before + 1);  // the resume only
  EXPECT_EQ(after.back()["method"], "thread/resume");
}

}  // namespace
