// Questions of agents to the user: request limits, the waiting turn kept alive, the route's answers.
#include "app_lib/companion_core/cli_runner/questions.hpp"

#include <gtest/gtest.h>

#include "base/async/test_loop.hpp"
#include "base/net/websocket.hpp"
#include "app_lib/companion_core/message_router/fakes.hpp"
#include "peers/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace q = app_lib::companion_core::cli_runner::questions;
namespace cr = app_lib::companion_core::cli_runner;
namespace sender = app_lib::companion_core::ws_client::sender;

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
    for (int i = 0; i < 500 && conn->frames().size() <= taken; ++i) {
      loop.io().restart();
      loop.io().run_one_for(2ms);
    }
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

}  // namespace
