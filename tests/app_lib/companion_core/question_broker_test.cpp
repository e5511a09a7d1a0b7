#include "app_lib/companion_core/question_broker.hpp"

#include <gtest/gtest.h>

#include "base/async/event.hpp"
#include "app_lib/companion_core/question_tasks.hpp"
#include "ws_client/link_fixture.hpp"

namespace link_test {
namespace {

namespace qb = app_lib::companion_core::question_broker;
namespace qt = app_lib::companion_core::question_tasks;

qb::QuestionRequest request(const std::string& exec, std::uint64_t timeout = 600) {
  qb::QuestionRequest r;
  r.execution_id = exec;
  r.question = "Proceed?";
  r.options = Value::array({Value{{"id", "y"}, {"label", "Yes"}}});
  r.timeout_seconds = timeout;
  r.extra = Value{{"kind", "ask_user"}, {"question", "Proceed now?"}};
  return r;
}

class QuestionBrokerTest : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    broker = qb::QuestionBroker::create(&loop.clock());
    ctx->connected_hook = [b = broker](wc::WsSender s) -> boost::asio::awaitable<void> { co_await b->replay(s); };
  }
  std::shared_ptr<peers::WsConnection> connect(std::size_t index = 0) {
    if (!task) start();
    auto conn = connection(index);
    hello_of(conn);
    return conn;
  }
  // The next frame of `type` from index `from` on.
  std::pair<std::size_t, Value> next_of(const std::shared_ptr<peers::WsConnection>& conn, std::string_view type,
                                        std::size_t from = 0) {
    std::pair<std::size_t, Value> found;
    pump_until([&] {
      auto frames = conn->frames();
      for (std::size_t i = from; i < frames.size(); ++i) {
        auto v = Value::parse(frames[i]);
        if (v["type"] == type) {
          found = {i, v};
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::shared_ptr<qb::QuestionBroker> broker;
};

TEST_F(QuestionBrokerTest, AskAnswerAndWithdraw) {
  auto conn = connect();
  auto asked = loop.spawn(broker->ask(ctx->sender, request("e1")));
  auto [at, frame] = next_of(conn, "question.requested");
  const auto& d = frame["data"];
  EXPECT_EQ(d["execution_id"], "e1");
  EXPECT_EQ(d["question"], "Proceed now?") << "extra members replace";
  EXPECT_EQ(d["kind"], "ask_user");
  EXPECT_EQ(d["timeout_seconds"], 600);
  EXPECT_TRUE(d["native_subagent"].is_null());
  const std::string rid = d["request_id"];
  EXPECT_TRUE(logged(fmt::format("question {}: ask_user for run e1 waits for the user (up to 600 s)", rid)));

  EXPECT_FALSE(broker->deliver_answer(Value{{"request_id", rid}, {"execution_id", "other"}}));
  const std::string delivery = "6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b";
  Value answer{{"request_id", rid}, {"execution_id", "e1"}, {"answer", "y"}, {"answer_delivery_id", delivery}, {"error", nullptr}, {"timeout", true}};
  EXPECT_TRUE(broker->deliver_answer(answer));
  EXPECT_TRUE(broker->deliver_answer(answer)) << "the same delivery again is not applied twice";
  Value changed = answer;
  changed["answer"] = "n";
  EXPECT_FALSE(broker->deliver_answer(changed));
  pump_until([&] { return asked.done(); });
  auto outcome = asked.get();
  EXPECT_EQ(outcome["status"], "timeout");
  EXPECT_EQ(outcome["answer"], "y");
  auto [wat, withdrawal] = next_of(conn, "question.cancelled", at);
  EXPECT_EQ(withdrawal, (Value{{"type", "question.cancelled"}, {"data", {{"execution_id", "e1"}, {"request_id", rid}}}}));
  pump_until([&] { return broker->withdrawal_frames().empty(); });
}

TEST_F(QuestionBrokerTest, AnswerStatusRules) {
  auto conn = connect();
  struct Case {
    Value extra;
    std::string status;
  } cases[] = {
      {Value{{"cancelled", true}, {"error", "boom"}}, "error"},
      {Value{{"cancelled", true}}, "cancelled"},
      {Value{{"timeout", "yes"}}, "answered"},
  };
  std::size_t from = 0;
  for (auto& c : cases) {
    auto asked = loop.spawn(broker->ask(ctx->sender, request("e1")));
    auto [at, frame] = next_of(conn, "question.requested", from);
    from = at + 1;
    Value answer = c.extra;
    answer["request_id"] = frame["data"]["request_id"];
    answer["execution_id"] = "e1";
    EXPECT_TRUE(broker->deliver_answer(answer));
    pump_until([&] { return asked.done(); });
    EXPECT_EQ(asked.get()["status"], c.status);
  }
  EXPECT_FALSE(broker->deliver_answer(Value{{"request_id", "r"}, {"execution_id", "e1"}, {"answer_delivery_id", "not-a-uuid"}}));
}

TEST_F(QuestionBrokerTest, TimeoutAndOneQuestionPerExecutionAtATime) {
  auto conn = connect();
  auto first = loop.spawn(broker->ask(ctx->sender, request("e1", 60)));
  auto second = loop.spawn(broker->ask(ctx->sender, request("e1", 60)));
  auto other = loop.spawn(broker->ask(ctx->sender, request("e2", 60)));
  auto [a, f1] = next_of(conn, "question.requested");
  auto [b, f2] = next_of(conn, "question.requested", a + 1);
  EXPECT_EQ(f1["data"]["execution_id"], "e1");
  EXPECT_EQ(f2["data"]["execution_id"], "e2") << "another execution asks in parallel";
  round_trip(conn);
  loop.advance(60s);
  pump_until([&] { return first.done(); });
  EXPECT_EQ(first.get(), (Value{{"status", "timeout"}}));
  auto [c, withdrawn] = next_of(conn, "question.cancelled");
  auto [d, f3] = next_of(conn, "question.requested", b + 1);
  EXPECT_EQ(f3["data"]["execution_id"], "e1");
  EXPECT_LT(c, d) << "the second question follows the first one's withdrawal";
  broker->close();
  pump_until([&] { return second.done() && other.done(); });
  EXPECT_EQ(second.get(), (Value{{"status", "cancelled"}}));
}

TEST_F(QuestionBrokerTest, UnsentQuestionsFailAndTheirWithdrawalWaitsForReplay) {
  auto outcome = loop.run(broker->ask(ctx->sender, request("e1")));
  EXPECT_EQ(outcome, (Value{{"status", "error"}, {"error", "WebSocket is disconnected"}}));
  pump_until([&] { return broker->withdrawal_frames().size() == 1; });
  auto conn = connect();
  auto [at, w] = next_of(conn, "question.cancelled");
  EXPECT_EQ(w["data"]["execution_id"], "e1");
  pump_until([&] { return broker->withdrawal_frames().empty(); });
}

TEST_F(QuestionBrokerTest, OpenQuestionsAreReplayedWithTheirRemainingTime) {
  auto conn = connect();
  auto long_one = loop.spawn(broker->ask(ctx->sender, request("e1", 600)));
  auto short_one = loop.spawn(broker->ask(ctx->sender, request("e2", 100)));
  next_of(conn, "question.requested");
  loop.advance(10s);
  conn->drop();
  pump_until([&] { return logged("WS reconnecting in 1.0s"); });
  loop.advance(1s);
  auto second = connection(1);
  std::map<std::string, Value> seen;
  pump_until([&] {
    for (auto& f : second->frames()) {
      auto v = Value::parse(f);
      if (v["type"] == "question.requested") seen[v["data"]["execution_id"]] = v["data"]["timeout_seconds"];
    }
    return seen.size() == 2;
  });
  EXPECT_EQ(seen["e1"], 589);
  EXPECT_EQ(seen["e2"], 89);
  EXPECT_FALSE(long_one.done()) << "askers keep waiting across reconnection";
  // 580 s after registration: raised to 60; e2 has expired by then (it timed out).
  for (int i = 0; i < 9; ++i) {
    loop.advance(60s);
    round_trip(second);  // the service's pings keep the link up
  }
  loop.advance(29s);
  pump_until([&] { return short_one.done(); });
  EXPECT_EQ(short_one.get(), (Value{{"status", "timeout"}}));
  second->drop();
  pump_until([&] { return count_logged("WS reconnecting in 1.0s") == 2; });
  loop.advance(1s);
  auto third = connection(2);
  std::vector<Value> replayed;
  pump_until([&] {
    replayed.clear();
    for (auto& f : third->frames()) {
      auto v = Value::parse(f);
      if (v["type"] == "question.requested") replayed.push_back(v);
    }
    return !replayed.empty();
  });
  round_trip(third);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0]["data"]["execution_id"], "e1");
  EXPECT_EQ(replayed[0]["data"]["timeout_seconds"], 60);
  broker->close();
  pump_until([&] { return long_one.done(); });
}

TEST_F(QuestionBrokerTest, AfterCloseNothingIsAskedOrDelivered) {
  broker->close();
  broker->close();
  auto outcome = loop.run(broker->ask(ctx->sender, request("e1")));
  EXPECT_EQ(outcome, (Value{{"status", "cancelled"}}));
  EXPECT_TRUE(broker->withdrawal_frames().empty());
  EXPECT_FALSE(broker->deliver_answer(Value{{"request_id", "r"}, {"execution_id", "e1"}}));
}

TEST_F(QuestionBrokerTest, DroppingTheWaitWithdrawsTheQuestion) {
  auto conn = connect();
  {
    auto timed = loop.spawn(base::async::with_timeout(loop.clock(), 5s, broker->ask(ctx->sender, request("e1"))));
    next_of(conn, "question.requested");
    loop.advance(5s);
    pump_until([&] { return timed.done(); });
  }
  next_of(conn, "question.cancelled");
  EXPECT_EQ(broker->pending_count(), 0u);
}

// ---- native question detection ----

struct TaskLog {
  std::vector<Value> started;
  int ended = 0;
  std::shared_ptr<base::async::Event> release = std::make_shared<base::async::Event>();
};

class NativeQuestionTest : public ::testing::Test {
 protected:
  NativeQuestionTest() {
    context.broker = qb::QuestionBroker::create(&loop.clock());
    context.run_uuid = "9b2e4c1a-0000-4000-8000-000000000001";
    context.execution_id = "e1";
    context.executor = loop.executor();
    context.task = [log = log](Value event, bool ask_user, bool control, qt::NativeQuestionContext) -> boost::asio::awaitable<void> {
      event["ask_user"] = ask_user;
      event["control"] = control;
      log->started.push_back(event);
      struct End {
        std::shared_ptr<TaskLog> log;
        ~End() { ++log->ended; }
      } end{log};
      co_await log->release->wait();
    };
  }
  base::async::TestLoop loop;
  std::shared_ptr<TaskLog> log = std::make_shared<TaskLog>();
  qt::NativeQuestionContext context;
};

TEST_F(NativeQuestionTest, OneTaskPerQuestionAndCancellationAborts) {
  Value q{{"type", "control_request"}, {"request_id", "r1"}};
  EXPECT_TRUE(qt::detect_native_question(q, context));
  EXPECT_TRUE(qt::detect_native_question(q, context));
  loop.drain();
  ASSERT_EQ(log->started.size(), 1u);
  EXPECT_EQ(log->started[0]["control"], true);
  EXPECT_EQ(log->started[0]["ask_user"], false);
  EXPECT_EQ(qt::task_key(context.run_uuid, q), context.run_uuid + ":\"r1\"");
  EXPECT_EQ(qt::task_key(context.run_uuid, Value{{"type", "x"}}), context.run_uuid + ":null");

  EXPECT_TRUE(qt::detect_native_question(Value{{"type", "__native_question_cancelled"}, {"request_id", "zz"}}, context));
  EXPECT_TRUE(qt::detect_native_question(Value{{"type", "control_cancel_request"}, {"request_id", "r1"}}, context));
  loop.drain();
  EXPECT_EQ(log->ended, 1);
  EXPECT_TRUE(qt::detect_native_question(q, context));
  loop.drain();
  EXPECT_EQ(log->started.size(), 1u) << "the ended entry still holds the key";
  EXPECT_FALSE(qt::detect_native_question(Value{{"type", "assistant"}}, context));
  EXPECT_FALSE(qt::detect_native_question(Value{{"type", 3}}, context));
}

TEST_F(NativeQuestionTest, RegistryEvictsOnlyEndedTasksAndClosesWithTheBroker) {
  auto& reg = context.broker->native_tasks();
  for (int i = 0; i < 256; ++i)
    qt::detect_native_question(Value{{"type", "__native_question"}, {"request_id", i}}, context);
  loop.drain();
  EXPECT_EQ(reg.entries.size(), 256u);
  qt::detect_native_question(Value{{"type", "__native_ask_user"}, {"request_id", "full"}}, context);
  loop.drain();
  EXPECT_EQ(reg.entries.size(), 257u) << "all running: nothing removed";
  qt::detect_native_question(Value{{"type", "__native_question_cancelled"}, {"request_id", 0}}, context);
  loop.drain();
  qt::detect_native_question(Value{{"type", "__native_question"}, {"request_id", "next"}}, context);
  loop.drain();
  EXPECT_EQ(reg.entries.size(), 257u) << "the ended entry made room";
  EXPECT_EQ(log->started.back()["request_id"], "next");

  context.broker->close();
  loop.drain();
  EXPECT_EQ(log->ended, 258);
  const auto before = log->started.size();
  EXPECT_TRUE(qt::detect_native_question(Value{{"type", "__native_question"}, {"request_id", "late"}}, context));
  loop.drain();
  EXPECT_EQ(log->started.size(), before);
}

}  // namespace
}  // namespace link_test
