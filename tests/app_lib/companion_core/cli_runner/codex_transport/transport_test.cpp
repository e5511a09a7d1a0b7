// The Codex transport against the app server double over a real loopback WebSocket, on the
// multi-threaded runtime with the manual clock: request ids, thread start and resume, turn
// delivery and its acknowledgement, notifications into events, server requests, a dropped
// socket; and the session reader turning a runtime's events into the service's frames.
#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/services.hpp"
#include "peers/frame_recorder.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_children.hpp"
#include "peers/codex_app_server.hpp"
#include "peers/probe.hpp"
#include "peers/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace ct = app_lib::companion_core::cli_runner::codex_transport;
using peers::CodexAppServer;

class CodexTransportTest : public ::testing::Test {
 protected:
  base::async::Runtime runtime{base::async::Runtime::Options{3, 1}};
  base::async::ManualClock clock;
  CodexAppServer server;
  cr::SessionEvents events = base::async::make_unbounded_channel<json>(runtime.executor());

  ~CodexTransportTest() override { runtime.shutdown(); }

  ct::ThreadStartInputs inputs(std::string resume = {}, bool same = false) {
    ct::ThreadStartInputs in;
    in.url = server.url();
    in.resume_thread_id = std::move(resume);
    in.require_same_thread = same;
    in.events = events;
    in.clock = &clock;
    in.cwd = "/work";
    in.model = "";
    in.developer_instructions = " \n";
    return in;
  }

  std::expected<std::shared_ptr<ct::CodexTransport>, std::string> start(ct::ThreadStartInputs in) {
    return runtime.block_on(ct::start_codex_thread(std::move(in)));
  }

  // The next event on the channel (within the peers' bound of real time).
  json next_event() {
    auto rx = [](cr::SessionEvents ev) -> asio::awaitable<std::optional<json>> {
      auto receiving = base::async::receive(*ev);
      co_return co_await std::move(receiving);
    };
    auto out = runtime.block_on(base::async::with_timeout(base::async::real_clock(), peers::kWaitTimeout, rx(events)));
    if (!out || !*out) throw peers::WaitTimeout("no event from the Codex transport");
    return **out;
  }

  // Runs the awaitable on the runtime, returning a future-like probe.
  template <class T>
  std::shared_ptr<peers::Probe<T>> spawn(asio::awaitable<T> aw) {
    auto out = std::make_shared<peers::Probe<T>>();
    base::async::spawn(runtime.executor(), [](asio::awaitable<T> a, std::shared_ptr<peers::Probe<T>> o) -> asio::awaitable<void> {
      o->set(co_await std::move(a));
    }(std::move(aw), out), "test");
    return out;
  }
  template <class T>
  T wait(const std::shared_ptr<peers::Probe<T>>& probe) {
    peers::wait_until([&] { return probe->has_value(); }, "the operation to finish");
    return **probe;
  }

  // Waits for the end of the discovery of native descendants that the thread's start began: its
  // request waits on the clock too, until its reply is read.
  void wait_discovered(const ct::CodexTransport& transport) {
    auto& registry = *transport.shared()->native_children;
    peers::wait_until([&] {
      std::lock_guard flags(registry.flags_mutex);
      std::lock_guard pending(registry.pending_mutex);
      return !registry.discovery_running && registry.pending_requests.empty();
    }, "the native descendant discovery to end");
  }
};

TEST_F(CodexTransportTest, StartsAThreadWithFixedIdsAndDeliversTurnsWithCounterIds) {
  auto transport = start(inputs());
  ASSERT_TRUE(transport) << transport.error();
  EXPECT_EQ((*transport)->thread_id(), "thread-1");
  EXPECT_FALSE((*transport)->resumed_into_new_thread());

  auto received = server.received();
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received[0], json::parse(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"korvel-desktop","version":"1.0.0"}}})"));
  EXPECT_EQ(received[1], json::parse(R"({"jsonrpc":"2.0","method":"initialized"})"));
  EXPECT_EQ(received[2]["id"], 2);
  EXPECT_EQ(received[2]["method"], "thread/start");
  const json& params = received[2]["params"];
  EXPECT_EQ(params["approvalPolicy"], "never");
  EXPECT_EQ(params["sandbox"], "danger-full-access");
  EXPECT_EQ(params["cwd"], "/work");
  EXPECT_FALSE(params.contains("model"));                  // empty counts as absent
  EXPECT_FALSE(params.contains("developerInstructions"));  // blank
  EXPECT_FALSE(params.contains("dynamicTools"));
  EXPECT_EQ(params["experimentalRawEvents"], true);
  EXPECT_EQ(params["config"]["compact_prompt"], std::string(ct::kCompactPrompt));

  // The discovery of native descendants after the thread start takes the first counter id.
  EXPECT_EQ(server.wait_for_request("thread/list")["id"], 11);
  auto shared = (*transport)->shared();
  for (int turn = 0; turn < 2; ++turn) {
    auto delivered = runtime.block_on(ct::deliver_codex_turn_start(shared, json("hello")));
    EXPECT_TRUE(delivered) << delivered.error();
  }
  json first = server.wait_for_request("turn/start");
  json second = server.wait_for_request("turn/start");
  EXPECT_EQ(first, json::parse(R"({"id":12,"jsonrpc":"2.0","method":"turn/start","params":{"approvalPolicy":"never",
      "input":[{"text":"hello","text_elements":[],"type":"text"}],"sandboxPolicy":{"type":"dangerFullAccess"},"threadId":"thread-1"}})"));
  EXPECT_EQ(second["id"], 13);
}

TEST_F(CodexTransportTest, ResumeFallsBackToANewThreadUnlessTheSameThreadIsRequired) {
  server.on("thread/resume", [](const json& r) { return CodexAppServer::Answer::error(r["id"], -1, "gone"); });
  auto transport = start(inputs("old-thread"));
  ASSERT_TRUE(transport) << transport.error();
  EXPECT_TRUE((*transport)->resumed_into_new_thread());
  EXPECT_EQ(server.wait_for_request("thread/resume")["id"], 2);
  EXPECT_EQ(server.wait_for_request("thread/start")["id"], 3);

  CodexAppServer strict;
  strict.on("thread/resume", [](const json& r) { return CodexAppServer::Answer::error(r["id"], -1, "gone"); });
  auto in = inputs("old-thread", true);
  in.url = strict.url();
  auto refused = start(std::move(in));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(Codex JSON-RPC error: {"code":-1,"message":"gone"})");

  CodexAppServer other;
  other.on("thread/resume",
           [](const json& r) { return CodexAppServer::Answer::result(r["id"], {{"thread", {{"id", "new"}}}}); });
  auto in2 = inputs("old-thread", true);
  in2.url = other.url();
  auto different = start(std::move(in2));
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error(), "Native resume returned a different thread");
}

TEST_F(CodexTransportTest, StartupFailures) {
  // A reply whose id is the text "1" or 1.0 does not answer request 1.
  server.on("initialize", [](const json& r) {
    return CodexAppServer::Answer{{json{{"id", "1"}, {"result", json::object()}}, json{{"id", 1.0}, {"result", json::object()}}}};
  });
  auto probe = spawn(ct::start_codex_thread(inputs()));
  server.wait_for_request("initialize");
  std::this_thread::sleep_for(50ms);  // let the client read both replies before time moves
  clock.advance(10s);
  auto failed = wait(probe);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "timeout waiting for JSON-RPC response 1");

  CodexAppServer no_id;
  no_id.on("thread/start", [](const json& r) { return CodexAppServer::Answer::result(r["id"], json::object()); });
  auto in = inputs();
  in.url = no_id.url();
  auto refused = start(std::move(in));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(thread/start returned no thread id: {"id":2,"jsonrpc":"2.0","result":{}})");

  auto in2 = inputs();
  in2.url = "ws://127.0.0.1:1";
  auto unreachable = start(std::move(in2));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("connect ws://127.0.0.1:1: ")) << unreachable.error();
}

TEST_F(CodexTransportTest, TurnStartWithoutAcknowledgementFailsTheTurnAfterThirtySeconds) {
  server.on("turn/start", [](const json&) { return CodexAppServer::Answer::silence(); });
  auto transport = start(inputs());
  ASSERT_TRUE(transport);
  // The discovery's wait for its thread/list reply also ends 30 s from now: it must be over
  // before the acknowledgement's wait can be told apart.
  wait_discovered(**transport);
  auto probe = spawn(ct::deliver_codex_turn_start((*transport)->shared(), json("hi")));
  server.wait_for_request("turn/start");
  // The acknowledgement wait is armed after the write completes, which the server may see first:
  // time moves only once it sleeps.
  const auto armed = clock.now() + 30s;
  peers::wait_until([&] { return clock.next_deadline() == armed; }, "the turn/start acknowledgement wait");
  clock.advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(probe->has_value());
  clock.advance(1s);
  auto result = wait(probe);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Codex did not acknowledge turn/start within 30 seconds");
  EXPECT_EQ(next_event(), json::parse(R"({"error":"Codex did not acknowledge turn/start within 30 seconds",
                                           "error_kind":"transport_timeout","type":"__transport_failed"})"));
}

TEST_F(CodexTransportTest, NotificationsBecomeTurnEvents) {
  auto transport = start(inputs());
  ASSERT_TRUE(transport);
  ASSERT_TRUE(runtime.block_on(ct::deliver_codex_turn_start((*transport)->shared(), json("hi"))));
  auto note = [&](const char* method, json params) {
    server.send(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  };
  note("item/completed", {{"threadId", "other"}, {"item", {{"type", "agentMessage"}, {"text", "x"}}}});
  note("item/started", {{"threadId", "thread-1"}, {"item", {{"type", "commandExecution"}, {"id", "c"}}}});
  for (const char* delta : {"Hel", "lo wor", "ld"})
    note("item/agentMessage/delta", {{"threadId", "thread-1"}, {"itemId", "m"}, {"delta", delta}});
  note("item/completed", {{"threadId", "thread-1"}, {"item", {{"type", "agentMessage"}, {"id", "m"}, {"text", "Hello world"}}}});
  note("thread/tokenUsage/updated",
       {{"threadId", "thread-1"}, {"tokenUsage", {{"last", {{"totalTokens", 900}, {"outputTokens", 50}}}, {"modelContextWindow", 400}}}});
  note("error", {{"error", {{"message", "bad"}}}});
  note("turn/completed", {{"threadId", "thread-1"}, {"turn", {{"id", server.last_turn_id()}, {"status", "completed"}}}});

  EXPECT_EQ(next_event(), json::parse(R"({"item":{"id":"c","type":"command_execution"},"type":"item.started"})"));
  for (const char* text : {"Hel", "Hello wor", "Hello world"})
    EXPECT_EQ(next_event(), (json{{"_streaming", true}, {"item", {{"id", "m"}, {"text", text}, {"type", "agent_message"}}},
                                  {"type", "item.completed"}}));
  EXPECT_EQ(next_event(), json::parse(R"({"item":{"id":"m","text":"Hello world","type":"agent_message"},"type":"item.completed"})"));
  EXPECT_EQ(next_event(), json::parse(R"({"error":{"message":"bad"},"message":"bad","type":"error"})"));
  json completed = next_event();
  EXPECT_EQ(completed["turn_id"], server.last_turn_id());
  completed.erase("turn_id");
  EXPECT_EQ(completed, json::parse(R"({"thread_id":"thread-1","type":"turn.completed",
      "usage":{"context_used_tokens":900,"context_window_max":400,"input_tokens":850,"output_tokens":50}})"));
}

TEST_F(CodexTransportTest, ServerRequestsAreAnswered) {
  auto transport = start(inputs());
  ASSERT_TRUE(transport);
  auto request = [&](json id, const char* method, json params) {
    server.send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return server.wait_for_reply(id);
  };
  EXPECT_EQ(request(1, "item/commandExecution/requestApproval", {{"threadId", "thread-1"}, {"command", json::array({"npm", "install"})}}),
            json::parse(R"({"id":1,"jsonrpc":"2.0","result":{"decision":"decline"}})"));
  EXPECT_EQ(next_event(), json::parse(R"({"type":"__native_permission_rejected","warning":"Codex asked for command permission on npm install. Korvel cannot show native permission prompts, so the request was rejected."})"));
  EXPECT_EQ(request("s", "applyPatchApproval", {{"threadId", "thread-1"}})["result"], json::parse(R"({"decision":"denied"})"));
  (void)next_event();
  // An unknown request is refused, never approved.
  EXPECT_EQ(request(2, "item/somethingNew/requestApproval", {{"threadId", "thread-1"}}),
            json::parse(R"({"error":{"code":-32601,"message":"Unsupported Codex server request"},"id":2,"jsonrpc":"2.0"})"));
  EXPECT_EQ(request(3, "item/tool/call", {{"threadId", "thread-1"}, {"tool", "ask_user"}}),
            json::parse(R"({"id":3,"jsonrpc":"2.0","result":{"contentItems":[{"text":"Korvel tool call failed: Codex dynamic-tool proxy is unavailable","type":"inputText"}],"success":false}})"));
  EXPECT_EQ(next_event(), json::parse(R"({"type":"__turn_activity"})"));
  EXPECT_EQ(request(4, "item/tool/call", {{"threadId", "thread-1"}, {"tool", "x"}, {"arguments", nullptr}})["result"]["contentItems"][0]["text"],
            "Korvel tool call failed: dynamic tool arguments must be an object");
  (void)next_event();
  EXPECT_EQ(request(5, "item/tool/call", {{"threadId", "thread-9"}})["error"],
            json::parse(R"({"code":-32602,"message":"Unknown native child thread"})"));
  server.send(json{{"id", "q1"}, {"method", "item/tool/requestUserInput"},
                   {"params", {{"threadId", "thread-1"}, {"turnId", std::string(255, 'x')}}}});
  EXPECT_EQ(next_event(), (json{{"type", "__native_question"}, {"runtime", "codex"}, {"request_id", "q1"},
                                {"native_id", "thread-1"}, {"questions", nullptr}, {"native_run_id", std::string(255, 'x')}}));
}

TEST_F(CodexTransportTest, ADroppedSocketFailsTheWaitersAndClosesOnce) {
  server.on("turn/start", [](const json&) { return CodexAppServer::Answer::silence(); });
  auto transport = start(inputs());
  ASSERT_TRUE(transport);
  auto probe = spawn(ct::deliver_codex_turn_start((*transport)->shared(), json("hi")));
  server.wait_for_request("turn/start");
  server.drop();
  auto result = wait(probe);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Codex WebSocket closed before turn/start acknowledgement");
  EXPECT_EQ(next_event(), json::parse(R"({"type":"__transport_closed"})"));
  auto after = runtime.block_on(ct::deliver_codex_turn_start((*transport)->shared(), json("again")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "send turn/start: channel closed");
}

// --- the session reader ---

struct CodexFrameLog : peers::FrameRecorder {
  json wait_for(std::string_view type) const { return wait_for_type(type).front(); }
};

class CodexReaderTest : public CodexTransportTest {
 protected:
  CodexFrameLog log;
  std::shared_ptr<cr::CliRunner> runner;
  std::shared_ptr<ct::CodexTransport> transport;
  const std::string key = "0f0e0d0c-0b0a-4908-8706-050403020100";

  void SetUp() override {
    cr::CliRunnerOptions options;
    options.send = log.sink();
    options.clock = &clock;
    options.executor = runtime.executor();
    runner = cr::CliRunner::create(std::move(options));
    auto started = start(inputs());
    ASSERT_TRUE(started);
    transport = *started;
    runtime.block_on([](std::shared_ptr<cr::CliRunner> r, std::string k,
                        std::shared_ptr<ct::CodexTransport> t) -> asio::awaitable<void> {
      auto locking = r->runtime_registry().lock();
      auto table = co_await std::move(locking);
      cr::RuntimeEntry entry;
      entry.key = k;
      entry.set_generation(cr::IdentityGeneration::random());
      entry.execution_id = "exec-1";
      entry.cli_session_id = t->thread_id();
      entry.idle = false;
      entry.transport = t;
      table->entries.emplace(k, std::move(entry));
    }(runner, key, transport));
    cr::TransportServices services;
    ct::TransportOptions options2;
    options2.clock = &clock;
    ct::fill_transport_services(services, options2);
    base::async::spawn(runtime.executor(),
                       services.run_codex_session_reader(cr::ReaderStart{runner, key, transport->thread_id(), "exec-1"},
                                                         events, transport),
                       "test");
  }
  void TearDown() override { transport.reset(); }
};

TEST_F(CodexReaderTest, ATurnStreamsItsEventsAndCompletesOnce) {
  ASSERT_TRUE(runtime.block_on(ct::deliver_codex_turn_start(transport->shared(), json("hi"))));
  auto note = [&](const char* method, json params) {
    params["threadId"] = "thread-1";
    server.send(json{{"method", method}, {"params", std::move(params)}});
  };
  note("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "m"}, {"text", "Done."}}}});
  note("turn/completed", {{"turn", {{"id", server.last_turn_id()}, {"status", "completed"}}}});
  json completed = log.wait_for("execution.completed");
  EXPECT_EQ(completed, json::parse(R"({"type":"execution.completed","data":{"cli_session_id":"thread-1","cost_usd":0.0,
      "execution_id":"exec-1","usage":{"context_used_tokens":null,"context_window_max":null}}})"));
  auto frames = log.all();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], json::parse(R"({"type":"stream.event","data":{"execution_id":"exec-1","event":{"_streaming":false,
      "item_id":"m","message":{"content":[{"text":"Done.","type":"text"}]},"type":"assistant"}}})"));
  // A second result of the same execution, after the runtime went idle and let its terminal claim
  // go, adds no terminal frame: neither a completed turn of another id nor a failed one.
  note("turn/completed", {{"turn", {{"id", "again"}, {"status", "completed"}}}});
  note("turn/completed", {{"turn", {{"id", "again-2"}, {"status", "failed"}, {"error", {{"message", "late"}}}}}});
  note("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "m2"}, {"text", "After."}}}});
  log.wait_for_type("stream.event", 2);  // the reader handled both results before this
  std::size_t terminal = 0;
  for (const auto& f : log.all()) terminal += f["type"] == "execution.completed" || f["type"] == "execution.failed";
  EXPECT_EQ(terminal, 1u);
  server.drop();
  std::this_thread::sleep_for(100ms);
  for (const auto& f : log.all()) EXPECT_NE(f["type"], "execution.failed") << f;
}

TEST_F(CodexReaderTest, AConnectionLostMidTurnFailsTheExecutionWithATransportError) {
  ASSERT_TRUE(runtime.block_on(ct::deliver_codex_turn_start(transport->shared(), json("hi"))));
  server.drop();
  json failed = log.wait_for("execution.failed");
  EXPECT_EQ(failed, json::parse(R"({"type":"execution.failed","data":{"error":"Codex connection closed before the current turn completed",
      "error_kind":"transport_error","execution_id":"exec-1"}})"));
  std::this_thread::sleep_for(50ms);
  std::size_t failures = 0;
  for (const auto& f : log.all()) failures += f["type"] == "execution.failed";
  EXPECT_EQ(failures, 1u);
  // The runtime was closed.
  bool present = runtime.block_on([](std::shared_ptr<cr::CliRunner> r, std::string k) -> asio::awaitable<bool> {
    auto locking = r->runtime_registry().lock();
    auto table = co_await std::move(locking);
    co_return table->entries.contains(k);
  }(runner, key));
  EXPECT_FALSE(present);
}

TEST_F(CodexReaderTest, AFailedTurnReportsItsKindAndWhetherThePromptStarted) {
  ASSERT_TRUE(runtime.block_on(ct::deliver_codex_turn_start(transport->shared(), json("hi"))));
  server.send(json{{"method", "turn/completed"},
                   {"params", {{"threadId", "thread-1"}, {"turn", {{"id", "t"}, {"status", "failed"}, {"error", {{"message", "rate limit reached"}}}}}}}});
  json failed = log.wait_for("execution.failed");
  EXPECT_EQ(failed["data"], json::parse(R"({"error":"rate limit reached","error_kind":"rate_limit","execution_id":"exec-1","prompt_not_started":true})"));
}

}  // namespace

namespace {

TEST_F(CodexReaderTest, ALateSecondResultOfAnEndedTurnDoesNotEndTheQueuedTurnAfterIt) {
  // The first turn/start is answered as already completed without an assistant message.
  std::atomic<int> starts{0};
  server.on("turn/start", [&](const json& r) {
    const int n = ++starts;
    return CodexAppServer::Answer::result(
        r["id"], {{"turn", {{"id", "turn-" + std::to_string(n)}, {"status", n == 1 ? "completed" : "inProgress"}}}});
  });
  runtime.block_on([](std::shared_ptr<cr::CliRunner> r, std::string k) -> asio::awaitable<void> {
    auto locking = r->runtime_registry().lock();
    auto table = co_await std::move(locking);
    cr::QueuedTurn next;
    next.execution_id = "exec-2";
    next.agent_prompt = "next";
    table->entries.at(k).queue.push_back(std::move(next));
  }(runner, key));
  ASSERT_TRUE(runtime.block_on(ct::deliver_codex_turn_start(transport->shared(), json("hi"))));
  json failed = log.wait_for("execution.failed");
  EXPECT_EQ(failed["data"]["execution_id"], "exec-1");
  EXPECT_EQ(failed["data"]["error"], "Codex completed the turn without returning an assistant message.");
  EXPECT_EQ(server.wait_for_request("turn/start")["params"]["input"][0]["text"], "hi");
  EXPECT_EQ(server.wait_for_request("turn/start")["params"]["input"][0]["text"], "next");
  // The first turn's own turn/completed arrives late: it must not end exec-2's turn.
  server.send(json{{"method", "turn/completed"},
                   {"params", {{"threadId", "thread-1"}, {"turn", {{"id", "turn-1"}, {"status", "completed"}}}}}});
  server.send(json{{"method", "item/completed"},
                   {"params", {{"threadId", "thread-1"}, {"item", {{"type", "agentMessage"}, {"id", "m"}, {"text", "ok"}}}}}});
  server.send(json{{"method", "turn/completed"},
                   {"params", {{"threadId", "thread-1"}, {"turn", {{"id", "turn-2"}, {"status", "completed"}}}}}});
  json completed = log.wait_for("execution.completed");
  EXPECT_EQ(completed["data"]["execution_id"], "exec-2");
  std::size_t terminal = 0;
  for (const auto& f : log.all()) terminal += f["type"] == "execution.completed" || f["type"] == "execution.failed";
  EXPECT_EQ(terminal, 2u);
}

}  // namespace
