// The eager dynamic tools of a Codex runtime: the tool listing and result conversion as tables,
// and, against the app server double over loopback on the multi-threaded runtime with the manual
// clock, the preload (success, failure, time-out), the proxy (control ids from 11, concurrent
// calls, deadlines, a dropped control connection) and the calls of native child threads.
#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/child_tools.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/dynamic_tools.hpp"
#include "peers/codex_app_server.hpp"
#include "peers/log_capture.hpp"
#include "peers/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace ct = app_lib::companion_core::cli_runner::codex_transport;
namespace dt = app_lib::companion_core::cli_runner::codex_transport::dynamic_tools;
using peers::CodexAppServer;

// --- pure parts ---

TEST(EagerToolSpecs, OnlyTheFirstKorvelCoreEntryGivesSpecsInTheFixedOrder) {
  json tools = {{"update_task", {{"description", "u"}}},
                {"ask_user", {{"description", 7}, {"inputSchema", nullptr}}},
                {"desktop_interact", "not an object"},
                {"canvas_frame", {{"inputSchema", {{"type", "object"}}}}},
                {"get_workspace_context", json::object()},
                {"extra", json::object()}};
  json listing = {{"data", json::array({"x", {{"name", "korvel-core "}}, {{"name", "korvel-core"}, {"tools", tools}},
                                        {{"name", "korvel-core"}, {"tools", json::object()}}})}};
  auto specs = dt::collect_eager_tool_specs(listing);
  ASSERT_EQ(specs.size(), 5u);
  std::vector<std::string> names;
  for (const auto& s : specs) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"canvas_frame", "get_workspace_context", "ask_user", "desktop_interact", "update_task"}));
  const json default_schema = {{"type", "object"}, {"properties", json::object()}};
  EXPECT_EQ(specs[0], (json{{"type", "function"}, {"name", "canvas_frame"}, {"description", ""},
                            {"inputSchema", {{"type", "object"}}}, {"deferLoading", false}}));
  EXPECT_EQ(specs[1]["inputSchema"], default_schema);
  EXPECT_EQ(specs[2]["inputSchema"], nullptr);  // null stays null
  EXPECT_EQ(specs[2]["description"], "");       // not a string
  EXPECT_EQ(specs[3]["inputSchema"], default_schema);
  EXPECT_EQ(specs[4]["description"], "u");

  EXPECT_EQ(dt::collect_eager_tool_specs(json::parse(R"({"data":[{"name":"korvel-core","tools":[]}]})")).size(), 0u);
  EXPECT_EQ(dt::collect_eager_tool_specs(json::parse(R"({"data":{}})")).size(), 0u);
  EXPECT_EQ(dt::collect_eager_tool_specs(nullptr).size(), 0u);
  tools.erase("update_task");
  EXPECT_EQ(dt::collect_eager_tool_specs(json{{"data", {{{"name", "korvel-core"}, {"tools", tools}}}}}).size(), 4u);
}

TEST(McpResultConversion, EachContentElementGivesOneItem) {
  struct Case {
    const char* result;
    const char* expected;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":5},{"type":"image","data":"QQ=="},
          {"type":"image","data":"QQ==","mimeType":""},{"type":"image"},"raw"],"isError":false})",
       R"({"contentItems":[{"type":"inputText","text":"a"},{"type":"inputText","text":""},
          {"type":"inputImage","imageUrl":"data:image/png;base64,QQ=="},{"type":"inputImage","imageUrl":"data:;base64,QQ=="},
          {"type":"inputText","text":"{\"type\":\"image\"}"},{"type":"inputText","text":"\"raw\""}],"success":true})"},
      {"null", R"({"contentItems":[{"type":"inputText","text":""}],"success":true})"},
      {R"({"content":[],"structuredContent":{"b":1,"a":2}})", R"({"contentItems":[{"type":"inputText","text":"{\"a\":2,\"b\":1}"}],"success":true})"},
      {R"({"structuredContent":null,"isError":true})", R"({"contentItems":[{"type":"inputText","text":"null"}],"success":false})"},
      {R"({"content":"x","isError":"true"})", R"({"contentItems":[{"type":"inputText","text":""}],"success":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dt::convert_mcp_result(json::parse(c.result)), json::parse(c.expected)) << c.result;
}

TEST(DynamicToolWaits, AskUserFollowsItsTimeoutOthersAreFixed) {
  struct Case {
    const char* tool;
    json arguments;
    long seconds;
  } cases[] = {
      {"ask_user", {{"timeout_seconds", 30}}, 120},       {"ask_user", {{"timeout_seconds", 600}}, 660},
      {"ask_user", {{"timeout_seconds", 10000000}}, 604860}, {"ask_user", {{"timeout_seconds", "600"}}, 86460},
      {"ask_user", {{"timeout_seconds", 600.0}}, 86460},  {"ask_user", {{"timeout_seconds", -5}}, 86460},
      {"ask_user", json::object(), 86460},               {"desktop_interact", json::object(), 604860},
      {"canvas_frame", json::object(), 610},             {"update_task", {{"timeout_seconds", 5}}, 610},
  };
  for (const auto& c : cases) EXPECT_EQ(dt::reply_wait(c.tool, c.arguments).count(), c.seconds) << c.tool << c.arguments;
}

TEST(ChildQuestionAnswers, OutcomesBecomeOneTextItem) {
  struct Case {
    const char* outcome;
    const char* result;
  } cases[] = {
      {R"({"status":"timeout"})", R"({"contentItems":[{"type":"inputText","text":"{\"status\":\"timeout\"}"}],"success":true})"},
      {R"({"status":"cancelled","answer":"x"})", R"({"contentItems":[{"type":"inputText","text":"{\"status\":\"cancelled\"}"}],"success":true})"},
      {R"({"status":"answered","answer":"yes"})",
       R"({"contentItems":[{"type":"inputText","text":"{\"answer\":\"yes\",\"selected_option\":\"\",\"status\":\"answered\"}"}],"success":true})"},
      {R"({"status":"weird"})", R"({"contentItems":[{"type":"inputText","text":"Korvel tool call failed: the question failed"}],"success":false})"},
      {R"({"error":"no user"})", R"({"contentItems":[{"type":"inputText","text":"Korvel tool call failed: no user"}],"success":false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ct::child_tools::format_ask_user_result("r1", json::parse(c.outcome)),
              (json{{"id", "r1"}, {"jsonrpc", "2.0"}, {"result", json::parse(c.result)}}))
        << c.outcome;
}

// --- against the app server double ---

class DynamicToolsTest : public ::testing::Test {
 protected:
  base::async::Runtime runtime{base::async::Runtime::Options{3, 1}};
  base::async::ManualClock clock;
  CodexAppServer server;
  cr::SessionEvents events = base::async::make_unbounded_channel<json>(runtime.executor());
  std::shared_ptr<ct::CodexTransport> transport;

  ~DynamicToolsTest() override {
    transport.reset();
    runtime.shutdown();
  }

  ct::ThreadStartInputs inputs(std::string resume = {}) {
    ct::ThreadStartInputs in;
    in.url = server.url();
    in.resume_thread_id = std::move(resume);
    in.events = events;
    in.clock = &clock;
    return in;
  }

  void start(std::string resume = {}) {
    auto started = runtime.block_on(ct::start_codex_thread(inputs(std::move(resume))));
    ASSERT_TRUE(started) << started.error();
    transport = *started;
  }

  json call(json id, json params) {
    server.send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "item/tool/call"}, {"params", std::move(params)}});
    return server.wait_for_reply(id);
  }
  void send_call(json id, json params) {
    server.send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "item/tool/call"}, {"params", std::move(params)}});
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

  // Waits for the end of the discovery started with the thread.
  void wait_discovered() {
    auto running = [&] {
      auto& registry = *transport->shared()->native_children;
      std::lock_guard lock(registry.flags_mutex);
      return registry.discovery_running;
    };
    peers::wait_until([&] { return !running(); }, "the discovery to end");
    ASSERT_FALSE(running());
  }

  // Waits until the clock has `n` sleepers (the waits armed by the tasks under test).
  void wait_for_sleepers(std::size_t n) {
    peers::wait_until([&] { return clock.sleepers() >= n; }, "the tasks' waits on the clock");
    ASSERT_GE(clock.sleepers(), n);
  }

  static json failed(std::string text) {
    return json{{"contentItems", {{{"type", "inputText"}, {"text", "Korvel tool call failed: " + text}}}}, {"success", false}};
  }
};

TEST_F(DynamicToolsTest, APreloadedThreadOffersTheFiveToolsAndCallsReachKorvelCoreFromId11) {
  server.set_server_listing(CodexAppServer::korvel_core_listing());
  peers::LogCapture logs;
  start();

  auto control = server.control_received();
  ASSERT_EQ(control.size(), 3u);
  EXPECT_EQ(control[0], json::parse(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"korvel-dynamic-tools","version":"1.0.0"}}})"));
  EXPECT_EQ(control[1], json::parse(R"({"jsonrpc":"2.0","method":"initialized"})"));
  EXPECT_EQ(control[2], json::parse(R"({"id":2,"jsonrpc":"2.0","method":"mcpServerStatus/list","params":{"detail":"toolsAndAuthOnly","limit":50}})"));
  json start_params = server.wait_for_request("thread/start")["params"];
  ASSERT_EQ(start_params["dynamicTools"].size(), 5u);
  EXPECT_EQ(start_params["dynamicTools"][2]["name"], "ask_user");
  EXPECT_TRUE(logs.has(base::log::Level::Info, ct::kTarget, "Preloading 5 eager Korvel tools for Codex (listed in 0ms)"));

  EXPECT_EQ(call(7, {{"threadId", "thread-1"}, {"tool", "canvas_frame"}, {"arguments", {{"x", "1"}}}}),
            json::parse(R"({"id":7,"jsonrpc":"2.0","result":{"contentItems":[{"type":"inputText","text":"ran canvas_frame"}],"success":true}})"));
  EXPECT_EQ(server.wait_for_control_request("mcpServer/tool/call"),
            json::parse(R"({"id":11,"jsonrpc":"2.0","method":"mcpServer/tool/call","params":{"arguments":{"x":"1"},"server":"korvel-core","threadId":"thread-1","tool":"canvas_frame"}})"));
  EXPECT_EQ(next_event(), json::parse(R"({"type":"__turn_activity"})"));

  // Refusals are answered by the call task, after it took its id.
  EXPECT_EQ(call("n", {{"threadId", "thread-1"}, {"tool", "x"}, {"namespace", "a"}})["result"], failed("namespaced dynamic tools are not supported"));
  EXPECT_EQ(call("u", {{"threadId", "thread-1"}, {"tool", "shell"}, {"namespace", ""}})["result"], failed("unsupported eager Korvel tool: shell"));
  EXPECT_EQ(call("e", {{"threadId", "thread-1"}, {"tool", "update_task"}, {"arguments", {{"a", 1}}}})["result"]["success"], true);
  EXPECT_EQ(server.wait_for_control_request("mcpServer/tool/call")["id"], 14);
}

TEST_F(DynamicToolsTest, ConcurrentCallsGetTheirOwnRepliesAndErrorsAndMissingResultsAreConverted) {
  server.set_server_listing(CodexAppServer::korvel_core_listing());
  server.on_control("mcpServer/tool/call", [](const json&) { return CodexAppServer::Answer::silence(); });
  start();
  send_call(1, {{"threadId", "thread-1"}, {"tool", "get_workspace_context"}});
  send_call(2, {{"threadId", "thread-1"}, {"tool", "update_task"}});
  send_call(3, {{"threadId", "thread-1"}, {"tool", "ask_user"}});
  std::map<std::string, std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    json req = server.wait_for_control_request("mcpServer/tool/call");
    ids[req["params"]["tool"]] = req["id"];
  }
  std::set<std::uint64_t> all{ids["get_workspace_context"], ids["update_task"], ids["ask_user"]};
  EXPECT_EQ(all, (std::set<std::uint64_t>{11, 12, 13}));
  server.send_control({{"id", 999}, {"result", {}}});  // nothing waits for it
  server.send_control(json("not json"));
  server.send_control({{"id", ids["ask_user"]}, {"jsonrpc", "2.0"}, {"error", {{"code", -1}, {"message", "no"}}}});
  server.send_control({{"id", ids["update_task"]}, {"jsonrpc", "2.0"}});
  server.send_control({{"id", ids["get_workspace_context"]}, {"result", {{"content", {{{"type", "text"}, {"text", "ctx"}}}}}}});
  EXPECT_EQ(server.wait_for_reply(3)["result"], failed(R"(Codex JSON-RPC error: {"code":-1,"message":"no"})"));
  EXPECT_EQ(server.wait_for_reply(2)["result"], json::parse(R"({"contentItems":[{"type":"inputText","text":""}],"success":true})"));
  EXPECT_EQ(server.wait_for_reply(1)["result"]["contentItems"][0]["text"], "ctx");
}

TEST_F(DynamicToolsTest, ACallWithoutReplyIsAnsweredAtItsDeadlineAndALateReplyIsIgnored) {
  server.set_server_listing(CodexAppServer::korvel_core_listing());
  server.on_control("mcpServer/tool/call", [](const json&) { return CodexAppServer::Answer::silence(); });
  start();
  wait_discovered();
  send_call("slow", {{"threadId", "thread-1"}, {"tool", "canvas_frame"}});
  server.wait_for_control_request("mcpServer/tool/call");
  const auto armed = clock.now() + 610s;
  peers::wait_until([&] { return clock.next_deadline() == armed; }, "the tool call's wait to be armed");
  ASSERT_EQ(clock.next_deadline(), armed);
  clock.advance(609s);
  EXPECT_THROW(server.wait_for_reply("slow", 100ms), peers::WaitTimeout);
  clock.advance(1s);
  EXPECT_EQ(server.wait_for_reply("slow")["result"], failed("timeout waiting for Codex control RPC 11"));
  server.send_control({{"id", 11}, {"result", {}}});
  // The proxy goes on: the next call is carried and answered.
  server.on_control("mcpServer/tool/call", [](const json& r) { return CodexAppServer::Answer::result(r["id"], json::object()); });
  EXPECT_EQ(call("next", {{"threadId", "thread-1"}, {"tool", "canvas_frame"}})["result"]["success"], true);
}

TEST_F(DynamicToolsTest, ADroppedControlConnectionAnswersWaitingAndLaterCallsAtOnce) {
  server.set_server_listing(CodexAppServer::korvel_core_listing());
  server.on_control("mcpServer/tool/call", [](const json&) { return CodexAppServer::Answer::silence(); });
  start();
  send_call(1, {{"threadId", "thread-1"}, {"tool", "canvas_frame"}});
  send_call(2, {{"threadId", "thread-1"}, {"tool", "desktop_interact"}});
  server.wait_for_control_request("mcpServer/tool/call");
  server.wait_for_control_request("mcpServer/tool/call");
  server.drop_control();
  EXPECT_EQ(server.wait_for_reply(1)["result"], failed("Codex control socket closed"));
  EXPECT_EQ(server.wait_for_reply(2)["result"], failed("Codex control socket closed"));
  EXPECT_EQ(call(3, {{"threadId", "thread-1"}, {"tool", "update_task"}})["result"], failed("Codex control socket closed"));
}

TEST_F(DynamicToolsTest, AFailedOrSlowPreloadStartsTheThreadWithoutToolsOrProxy) {
  {
    peers::LogCapture logs;
    start();  // the double lists no servers by default
    EXPECT_FALSE(server.wait_for_request("thread/start")["params"].contains("dynamicTools"));
    EXPECT_TRUE(logs.has(base::log::Level::Warn, ct::kTarget,
                         "Codex eager Korvel tool preload unavailable; using tool_search fallback: korvel-core did not return every eager tool schema"));
    EXPECT_EQ(call(1, {{"threadId", "thread-1"}, {"tool", "canvas_frame"}})["result"], failed("Codex dynamic-tool proxy is unavailable"));
  }
  CodexAppServer silent;
  silent.set_server_listing(CodexAppServer::korvel_core_listing());
  silent.on_control("initialize", [](const json&) { return CodexAppServer::Answer::silence(); });
  peers::LogCapture logs;
  auto in = inputs();
  in.url = silent.url();
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::async::spawn(runtime.executor(),
                     [](ct::ThreadStartInputs in, std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
                       auto started = co_await ct::start_codex_thread(std::move(in));
                       d->store(started.has_value());
                     }(std::move(in), done),
                     "test");
  silent.wait_for_control_request("initialize");
  wait_for_sleepers(2);  // the preload's budget and the opening's own wait
  clock.advance(1999ms);
  EXPECT_THROW(silent.wait_for_request("thread/start", 100ms), peers::WaitTimeout);
  clock.advance(1ms);
  EXPECT_FALSE(silent.wait_for_request("thread/start")["params"].contains("dynamicTools"));
  peers::wait_until([&] { return done->load(); }, "the thread start to end");
  EXPECT_TRUE(done->load());
  EXPECT_TRUE(logs.has(base::log::Level::Warn, ct::kTarget,
                       "Codex eager Korvel tool preload unavailable; using tool_search fallback: eager Korvel tool preload exceeded 2s"));
}

TEST_F(DynamicToolsTest, AResumedThreadGetsNoSpecsButAProxy) {
  server.set_server_listing(CodexAppServer::korvel_core_listing());
  start("thread-1");
  EXPECT_EQ(server.wait_for_request("thread/resume")["params"].contains("dynamicTools"), false);
  EXPECT_EQ(server.control_received().size(), 3u);
  EXPECT_EQ(call(1, {{"threadId", "thread-1"}, {"tool", "update_task"}})["result"]["contentItems"][0]["text"], "ran update_task");
}

TEST_F(DynamicToolsTest, ChildThreadCallsAreAskedRefusedOrForwardedForTheRuntimeThread) {
  server.set_server_listing(CodexAppServer::korvel_core_listing());
  server.add_child_thread("child-1", "thread-1");
  start();
  server.send({{"method", "thread/started"}, {"params", {{"thread", {{"id", "child-1"}, {"parentThreadId", "thread-1"}}}}}});
  for (json e = next_event(); e.value("event", "") != "started";) e = next_event();
  EXPECT_EQ(call(1, {{"threadId", "child-1"}, {"tool", "canvas_frame"}, {"arguments", {{"x", "y"}}}})["result"]["success"], true);
  EXPECT_EQ(server.wait_for_control_request("mcpServer/tool/call")["params"],
            json::parse(R"({"_meta":{"korvel/codexWorkerThreadId":"child-1"},"arguments":{"x":"y"},"server":"korvel-core","threadId":"thread-1","tool":"canvas_frame"})"));
  EXPECT_EQ(call(2, {{"threadId", "child-1"}, {"tool", "desktop_interact"}, {"namespace", "n"}})["result"],
            failed("native workers call desktop_interact as tools.mcp__korvel_core__desktop_interact"));
  EXPECT_EQ(call(3, {{"threadId", "child-1"}})["result"], failed("dynamic tool call is missing tool"));
  EXPECT_EQ(call(4, {{"threadId", "child-1"}, {"tool", "ask_user"}, {"namespace", "n"}})["result"],
            failed("namespaced dynamic tools are not supported"));

  send_call("q", {{"threadId", "child-1"}, {"tool", "ask_user"}, {"turnId", "t9"},
                  {"arguments", {{"question", "Go?"}, {"timeout_seconds", 10}}}});
  EXPECT_EQ(next_event(), json::parse(R"({"type":"__native_ask_user","runtime":"codex","request_id":"q","native_id":"child-1",
      "deadline_seconds":120,"arguments":{"question":"Go?","timeout_seconds":10},"native_run_id":"t9"})"));
  send_call("q2", {{"threadId", "child-1"}, {"tool", "ask_user"}, {"turnId", std::string(256, 't')}});
  EXPECT_EQ(next_event(), json::parse(R"({"type":"__native_ask_user","runtime":"codex","request_id":"q2","native_id":"child-1",
      "deadline_seconds":86460,"arguments":{}})"));
}

}  // namespace
