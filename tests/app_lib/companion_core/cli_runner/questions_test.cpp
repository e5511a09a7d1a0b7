// Questions of agents to the user: request limits, the waiting turn kept alive, the route's answers.
#include "app_lib/companion_core/cli_runner/codex_transport/child_tools.hpp"
#include "app_lib/companion_core/cli_runner/questions.hpp"

#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/test_loop.hpp"
#include "base/net/websocket.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "app_lib/companion_core/message_router/fakes.hpp"
#include "peers/test_server.hpp"
#include "peers/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace q = app_lib::companion_core::cli_runner::questions;
namespace cr = app_lib::companion_core::cli_runner;
namespace sender = app_lib::companion_core::ws_client::sender;
namespace codex = app_lib::companion_core::cli_runner::codex_transport;

json ask(std::string question, json extra = json::object()) {
  json body{{"execution_id", "ex"}, {"question", std::move(question)}};
  body.update(extra);
  return body;
}

TEST(QuestionRequest, LimitsOfQuestionOptionsAndTimeout) {
  auto options = [](std::size_t n) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back({{"id", std::to_string(i)}, {"label", "x"}});
    return list;
  };
  std::string umlauts;
  for (int i = 0; i < 16'000; ++i) umlauts += "\xC3\xA4";
  struct Case {
    json request;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{
           {ask(std::string(16'000, 'q')), true},
           {ask(std::string(16'001, 'q')), false},
           {ask(umlauts), true},
           {ask("   "), false},
           {json{{"execution_id", "ex"}}, false},
           {ask("ok", json{{"options", nullptr}}), false},
           {ask("ok", json{{"options", options(16)}}), true},
           {ask("ok", json{{"options", options(17)}}), false},
           {ask("ok", json{{"options", {{{"id", std::string(100, 'i')}, {"label", "l"}}}}}), true},
           {ask("ok", json{{"options", {{{"id", std::string(101, 'i')}, {"label", "l"}}}}}), false},
           {ask("ok", json{{"options", {{{"id", "i"}, {"label", std::string(1'001, 'l')}}}}}), false},
           {ask("ok", json{{"options", {{{"id", ""}, {"label", "l"}}}}}), false},
           {ask("ok", json{{"options", {"not an object"}}}), false},
           {ask("ok", json{{"timeout_seconds", 60}}), true},
           {ask("ok", json{{"timeout_seconds", 604'800}}), true},
           {ask("ok", json{{"timeout_seconds", 59}}), false},
           {ask("ok", json{{"timeout_seconds", 604'801}}), false},
           {ask("ok", json{{"timeout_seconds", -5}}), true},
           {ask("ok", json{{"timeout_seconds", 120.0}}), true},
           {ask("ok", json{{"timeout_seconds", "120"}}), true},
       }) {
    SCOPED_TRACE(c.request.dump().substr(0, 120));
    EXPECT_EQ(q::validate_request(c.request, "ex", std::nullopt).has_value(), c.valid);
  }
  auto kept = q::validate_request(ask("  leading", json{{"timeout_seconds", 120.0}, {"kind", "choice"}}), "ex",
                                  std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->question, "  leading");
  EXPECT_EQ(kept->timeout_seconds, 86'400u);
  EXPECT_EQ(kept->extra, (json{{"desktop_target", nullptr}, {"frame_id", nullptr}, {"kind", "choice"},
                               {"project_start", nullptr}}));
}

// A runner with one runtime, and a link to the loopback service, on a manual clock.
class AskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link = sender::make_ws_sender(&loop.clock());
    auto ws = loop.run(base::net::WebSocket::connect(server.ws_url("/")));
    ASSERT_TRUE(ws);
    link.sink->socket = std::make_shared<base::net::WebSocket>(std::move(*ws));
    conn = server.wait_for_connection();
    set_runtime(false);
  }

  void set_runtime(bool idle) {
    loop.run([](cr::RuntimeRegistry& r, bool i) -> boost::asio::awaitable<void> {
      auto locking = r.lock();
      auto table = co_await std::move(locking);
      auto& e = table->entries["key-1"];
      e.key = "key-1";
      e.entry_id = "entry-1";
      e.execution_id = "ex";
      e.idle = i;
    }(runner.registry, idle));
  }

  std::chrono::steady_clock::time_point last_activity() {
    return loop.run([](cr::RuntimeRegistry& r) -> boost::asio::awaitable<std::chrono::steady_clock::time_point> {
      auto locking = r.lock();
      auto table = co_await std::move(locking);
      co_return table->entries["key-1"].last_activity;
    }(runner.registry));
  }

  base::async::TestTask<std::pair<unsigned, json>> route(json body, bool browser = false) {
    return loop.spawn(q::handle_questions_route(&runner, &link, browser, body, &loop.clock()));
  }

  json next_frame() {
    // The link writes on the loop: let it run until the service has the frame.
    if (!loop.pump_until([&] { return conn->frames().size() > taken; }, peers::kWaitTimeout))
      throw peers::WaitTimeout("no frame at the service");
    return json::parse(conn->frames().at(taken++));
  }

  base::async::TestLoop loop;
  peers::TestServer server;
  std::shared_ptr<peers::WsConnection> conn;
  sender::WsSender link;
  router_fakes::FakeRunner runner;
  std::size_t taken = 0;
};

TEST_F(AskTest, AnAnswerEndsTheWaitAndTheTurnIsKeptAliveMeanwhile) {
  auto task = route(ask("Deploy now?", json{{"options", {{{"id", "y"}, {"label", "Yes"}}}}}));
  json frame = next_frame();
  EXPECT_EQ(frame["type"], "question.requested");
  EXPECT_EQ(frame["data"]["question"], "Deploy now?");
  EXPECT_EQ(frame["data"]["frame_id"], nullptr);
  const auto first = last_activity();
  loop.advance(3s);
  EXPECT_EQ(last_activity() - first, 3s);
  EXPECT_FALSE(task.done());
  ASSERT_TRUE(runner.broker->deliver_answer(
      {{"execution_id", "ex"}, {"request_id", frame["data"]["request_id"]}, {"answer", "yes"}}));
  loop.drain();
  ASSERT_TRUE(task.done());
  auto [status, outcome] = task.get();
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(outcome["status"], "answered");
  EXPECT_EQ(outcome["answer"], "yes");
}

TEST_F(AskTest, ATurnThatEndsWhileWaitingCancelsWithinASecond) {
  auto task = route(ask("Still there?"));
  json frame = next_frame();
  set_runtime(true);  // the turn finished
  loop.advance(1s);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get(), std::make_pair(200u, json{{"status", "cancelled"}}));
  EXPECT_EQ(next_frame()["type"], "question.cancelled");
}

TEST_F(AskTest, RouteRefusals) {
  struct Case {
    json body;
    bool browser;
    unsigned status;
    json reply;
  };
  runner.cancelled.insert("gone");
  for (const auto& c : std::vector<Case>{
           {ask("q"), true, 403, {{"error", "Browser requests are not allowed"}, {"status", "error"}}},
           {json{{"execution_id", 42}, {"question", "q"}}, false, 400, {{"error", "execution_id required"}, {"status", "error"}}},
           {json{{"execution_id", "gone"}, {"question", "q"}}, false, 200, {{"status", "cancelled"}}},
           {ask(""), false, 400, {{"error", q::kInvalidQuestion}, {"status", "error"}}},
           {json{{"execution_id", ""}, {"question", "q"}}, false, 400, {{"error", q::kNoActiveTurn}, {"status", "error"}}},
       }) {
    SCOPED_TRACE(c.body.dump());
    auto task = route(c.body, c.browser);
    ASSERT_TRUE(task.done());
    EXPECT_EQ(task.get(), std::make_pair(c.status, c.reply));
  }
  set_runtime(true);  // idle: no turn can wait
  auto task = route(ask("q"));
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get().second, (json{{"error", q::kNoActiveTurn}, {"status", "error"}}));
  EXPECT_TRUE(conn->frames().empty());
}

TEST_F(AskTest, ANativeWorkersQuestionIsScopedToItsRuntime) {
  runner.attribution = cr::NativeAttribution{"codex", "thread-7", "ex-worker", "key-1", "entry-1"};
  auto task = route(ask("Which branch?"));
  json frame = next_frame();
  EXPECT_EQ(frame["data"]["execution_id"], "ex-worker");
  EXPECT_EQ(frame["data"]["native_subagent"], (json{{"native_id", "thread-7"}, {"provider", "codex"}}));
  // Its runtime re-registered under another entry: the worker's turn is gone.
  loop.run([](cr::RuntimeRegistry& r) -> boost::asio::awaitable<void> {
    auto locking = r.lock();
    auto table = co_await std::move(locking);
    table->entries["key-1"].entry_id = "entry-2";
  }(runner.registry));
  loop.advance(1s);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get().second, (json{{"status", "cancelled"}}));
}

// --- questions in the agents' own protocols ---

TEST(NativeQuestionReplies, EachProtocolsFormOfAnAnswerOrAFailure) {
  EXPECT_EQ(q::deny_unsupported_control(json{{"request_id", json{{"n", 7}}}, {"type", "control_request"}}).dump(),
            R"({"response":{"request_id":{"n":7},"response":{"behavior":"deny","message":"Unsupported native control request. Ask the user with ask_user."},"subtype":"success"},"type":"control_response"})");
  EXPECT_EQ(q::deny_unsupported_control(json::object())["response"]["request_id"], nullptr);
  EXPECT_EQ(q::native_question_options(json::array({json{{"label", "A"}}, json{{"x", 1}}})),
            (json::array({json{{"id", "0"}, {"label", "A"}}, json{{"id", "1"}, {"label", nullptr}}})));
  EXPECT_EQ(q::native_question_options("not a list"), json::array());

  const json codex{{"request_id", 4}, {"runtime", "codex"}};
  const json opencode{{"request_id", "que_1"}, {"runtime", "opencode"}};
  const q::AnswerList answers{{"a", "first"}, {"1", "second"}, {"a", "later"}};
  EXPECT_EQ(q::native_question_reply(codex, answers).dump(),
            R"({"id":4,"jsonrpc":"2.0","result":{"answers":{"1":{"answers":["second"]},"a":{"answers":["later"]}}}})");
  EXPECT_EQ(q::native_question_reply(codex, std::unexpected(std::string(q::kNoValidQuestions))).dump(),
            R"({"error":{"code":-32000,"message":"Native question request has no valid questions"},"id":4,"jsonrpc":"2.0"})");
  EXPECT_EQ(q::native_question_reply(opencode, answers).dump(), R"({"answers":[["first"],["second"],["later"]]})");
  EXPECT_TRUE(q::native_question_reply(opencode, std::unexpected(std::string("x"))).is_null());

  namespace tools = app_lib::companion_core::cli_runner::codex_transport::child_tools;
  auto text_of = [](const json& reply) { return reply["result"]["contentItems"][0]["text"].get<std::string>(); };
  EXPECT_EQ(json::parse(text_of(tools::format_ask_user_result(3, json{{"status", "timeout"}}))), (json{{"status", "timeout"}}));
  EXPECT_EQ(json::parse(text_of(tools::format_ask_user_result(3, json{{"status", "answered"}, {"answer", "yes"}}))),
            (json{{"status", "answered"}, {"answer", "yes"}, {"selected_option", ""}}));
  auto failed = tools::format_ask_user_result(3, json{{"status", "weird"}});
  EXPECT_EQ(failed["result"]["success"], false);
  EXPECT_EQ(text_of(failed), "Korvel tool call failed: the question failed");
  EXPECT_EQ(failed["id"], 3);
}

// A Codex runtime of a runner linked to the loopback service; its replies land on the writer queue.
class AgentQuestionTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto link = sender::make_ws_sender(&loop.clock());
    auto ws = loop.run(base::net::WebSocket::connect(server.ws_url("/")));
    ASSERT_TRUE(ws);
    link.sink->socket = std::make_shared<base::net::WebSocket>(std::move(*ws));
    conn = server.wait_for_connection();
    cr::CliRunnerOptions options;
    options.send = [](json) -> boost::asio::awaitable<void> { co_return; };
    options.clock = &loop.clock();
    options.executor = loop.executor();
    options.link = std::make_shared<const sender::WsSender>(link);
    runner = cr::CliRunner::create(std::move(options));
    writes = base::async::make_unbounded_channel<json>(loop.executor());
    auto shared = std::make_shared<codex::CodexShared>();
    shared->thread_id = "parent";
    shared->writer = codex::WriterQueue(writes);
    shared->native_children =
        std::make_shared<codex::native_children::NativeChildRegistry>(shared->thread_id, shared->events, loop.clock());
    generation = cr::IdentityGeneration::random();
    loop.run([](std::shared_ptr<cr::CliRunner> r, std::shared_ptr<codex::CodexShared> sh,
                cr::IdentityGeneration g) -> boost::asio::awaitable<void> {
      auto locking = r->runtime_registry().lock();
      auto table = co_await std::move(locking);
      auto& e = table->entries["key-1"];
      e.key = "key-1";
      e.set_generation(g);
      e.execution_id = "ex";
      e.idle = false;
      e.transport = std::make_shared<codex::CodexTransport>(std::move(sh), false);
    }(runner, shared, generation));
  }
  void TearDown() override { loop.run(runner->shutdown_runners()); }

  bool detect(json event) { return q::detect_native_question(event, runner, "key-1", generation, "ex"); }

  json next_frame() {
    if (!loop.pump_until([&] { return conn->frames().size() > taken; }, peers::kWaitTimeout))
      throw peers::WaitTimeout("no frame at the service");
    return json::parse(conn->frames().at(taken++));
  }
  // The next question the service is asked (other frames of the broker are skipped).
  json next_question() {
    json frame = next_frame();
    while (frame["type"] != "question.requested") frame = next_frame();
    return frame;
  }
  std::size_t questions_asked() {
    std::size_t n = 0;
    for (const auto& f : conn->frames()) n += json::parse(f)["type"] == "question.requested";
    return n;
  }
  void answer(const json& frame, json fields) {
    fields["execution_id"] = "ex";
    fields["request_id"] = frame["data"]["request_id"];
    ASSERT_TRUE(runner->question_broker()->deliver_answer(fields));
    loop.drain();
  }
  std::vector<json> replies() {
    std::vector<json> out;
    loop.drain();
    while (writes->try_receive([&](boost::system::error_code, json v) { out.push_back(std::move(v)); })) {
    }
    return out;
  }

  base::async::TestLoop loop;
  peers::TestServer server;
  std::shared_ptr<peers::WsConnection> conn;
  std::shared_ptr<cr::CliRunner> runner;
  std::shared_ptr<base::async::Channel<json>> writes;
  cr::IdentityGeneration generation;
  std::size_t taken = 0;
};

TEST_F(AgentQuestionTaskTest, QuestionsAreAskedOneByOneAndAnsweredInTheAgentsProtocol) {
  ASSERT_TRUE(detect(json{{"type", "__native_question"},
                          {"runtime", "codex"},
                          {"request_id", 9},
                          {"native_id", "parent"},
                          {"questions", json::array({json{{"question", "Which?"}, {"options", {{{"label", "Left"}}, {{"label", "Right"}}}}},
                                                     json{{"id", "why"}, {"question", "Why?"}}})}}));
  json first = next_question();
  ASSERT_EQ(first["data"]["question"], "Which?") << first.dump();
  EXPECT_EQ(first["data"]["options"], (json::array({json{{"id", "0"}, {"label", "Left"}}, json{{"id", "1"}, {"label", "Right"}}})));
  EXPECT_TRUE(first["data"]["native_subagent"].is_null());  // the parent's own question
  answer(first, json{{"selected_option", "1"}, {"answer", "ignored"}});
  json second = next_question();
  EXPECT_EQ(second["data"]["question"], "Why?");
  answer(second, json{{"answer", "because"}});
  EXPECT_EQ(replies(), std::vector<json>{json::parse(
                           R"({"id":9,"jsonrpc":"2.0","result":{"answers":{"0":{"answers":["Right"]},"why":{"answers":["because"]}}}})")});
  // Too many questions: nothing is asked and the agent gets the error.
  ASSERT_TRUE(detect(json{{"type", "__native_question"}, {"runtime", "codex"}, {"request_id", 10},
                          {"questions", json(std::vector<json>(17, json{{"question", "q"}}))}}));
  loop.drain();
  EXPECT_EQ(replies().at(0)["error"]["message"], q::kNoValidQuestions);
  EXPECT_EQ(questions_asked(), 2u);
}

TEST_F(AgentQuestionTaskTest, AWithdrawnQuestionAndAParentThatMovedOnGetNoReply) {
  ASSERT_TRUE(detect(json{{"type", "__native_question"}, {"runtime", "codex"}, {"request_id", 11},
                          {"questions", json::array({json{{"question", "Still?"}}})}}));
  next_question();
  ASSERT_TRUE(detect(json{{"type", "__native_question_cancelled"}, {"request_id", 11}}));
  loop.advance(2s);
  EXPECT_TRUE(replies().empty());

  ASSERT_TRUE(detect(json{{"type", "__native_question"}, {"runtime", "codex"}, {"request_id", 12},
                          {"questions", json::array({json{{"question", "Later?"}}})}}));
  next_question();
  loop.run([](std::shared_ptr<cr::CliRunner> r) -> boost::asio::awaitable<void> {
    auto locking = r->runtime_registry().lock();
    auto table = co_await std::move(locking);
    table->entries["key-1"].execution_id = "ex-next";
  }(runner));
  loop.advance(1s);  // the parent's question no longer has a turn to wait in
  EXPECT_TRUE(replies().empty());
}

TEST_F(AgentQuestionTaskTest, AChildsAskIsScopedToItAndEndsAtItsDeadline) {
  ASSERT_TRUE(detect(json{{"type", "__native_ask_user"}, {"runtime", "codex"}, {"request_id", "call-1"},
                          {"native_id", "parent"}, {"arguments", {{"question", "q"}}}, {"deadline_seconds", 120}}));
  loop.drain();
  EXPECT_EQ(replies().at(0)["result"]["contentItems"][0]["text"], "Korvel tool call failed: " + std::string(q::kNoChildScope));
  ASSERT_TRUE(detect(json{{"type", "__native_ask_user"}, {"runtime", "codex"}, {"request_id", "call-2"},
                          {"native_id", "child-1"}, {"native_run_id", "turn-3"}, {"arguments", {{"question", "Go?"}}},
                          {"deadline_seconds", 120}}));
  json frame = next_question();
  EXPECT_EQ(frame["data"]["native_subagent"], (json{{"native_id", "child-1"}, {"native_run_id", "turn-3"}, {"provider", "codex"}}));
  loop.advance(119s);
  EXPECT_EQ(replies(), std::vector<json>{});
  loop.advance(1s);
  auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], "call-2");
  EXPECT_EQ(got[0]["result"]["contentItems"][0]["text"], R"({"status":"timeout"})");
}

}  // namespace
