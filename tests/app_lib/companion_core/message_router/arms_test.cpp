// The inline arms: configuration change, capacity and credentials, answers, continuations,
// segment stops, presentation failures, task refinement.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app_lib/companion_core/cli_runner/unsolicited_turn.hpp"
#include "base/async/test_loop.hpp"
#include "app_lib/companion_core/message_router/claude_config.hpp"
#include "app_lib/companion_core/message_router/arms.hpp"
#include "app_lib/companion_core/message_router/message_router.hpp"
#include "fakes.hpp"
#include "peers/temp_dir.hpp"

namespace {

using router_fakes::FakeNeighbours;
using router_fakes::FakeRunner;
using router_fakes::RecordingOutbound;
using Value = nlohmann::json;
namespace mr = app_lib::companion_core::message_router;
namespace cr = app_lib::companion_core::cli_runner;

class ArmsTest : public ::testing::Test {
 protected:
  ArmsTest() {
    ctx.outbound = outbound;
    ctx.runner = runner;
    ctx.neighbours = neighbours;
    ctx.clock = &loop.clock();
    runner->parked.set_waker([this] { ++wakeups; });
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return loop.run(std::move(aw));
  }
  cr::RegistryTable& table() {
    return *run([](FakeRunner& r) -> boost::asio::awaitable<cr::RegistryTable*> {
      auto l = r.registry.lock();
      auto locked = co_await std::move(l);
      co_return locked.table;
    }(*runner));
  }
  std::deque<Value>& parked() {
    return *run([](FakeRunner& r) -> boost::asio::awaitable<std::deque<Value>*> {
      auto l = r.parked.lock();
      auto locked = co_await std::move(l);
      co_return locked.queue;
    }(*runner));
  }

  base::async::TestLoop loop;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<RecordingOutbound> outbound = std::make_shared<RecordingOutbound>();
  std::shared_ptr<FakeNeighbours> neighbours = std::make_shared<FakeNeighbours>();
  mr::RouterContext ctx;
  int wakeups = 0;
};

using Receiver = std::shared_ptr<base::async::OneshotReceiver<std::string>>;
boost::asio::awaitable<Receiver> waiter(std::string previous) {
  auto pending = mr::register_continuation_waiter(std::move(previous));
  auto rx = co_await std::move(pending);
  co_return std::make_shared<base::async::OneshotReceiver<std::string>>(std::move(rx));
}

TEST_F(ArmsTest, ConfigChangedRetiresIdleRuntimesAndParksTurnsOfBusyOnes) {
  auto turn = [](std::string id, bool steer) {
    return cr::QueuedTurn{id, steer ? std::optional<std::string>("s") : std::nullopt, "prompt-" + id,
                          Value{{"execution_id", id}, {"model", "old"}}};
  };
  auto runtime = [](std::string key, std::string entry_id, std::string execution, bool idle, Value metadata,
                    std::deque<cr::QueuedTurn> queue) {
    cr::RuntimeEntry e;
    e.key = std::move(key);
    e.entry_id = std::move(entry_id);
    e.execution_id = std::move(execution);
    e.idle = idle;
    e.metadata = std::move(metadata);
    e.queue = std::move(queue);
    return e;
  };
  auto& t = table();
  t.entries["idle"] = runtime("idle", "u-idle", "x", true, {{"project_id", "p"}}, {});
  t.entries["busy"] = runtime("busy", "u-busy", "y", false, {{"project_id", "p"}},
                              {turn("k1", true), turn("t1", false), turn("t2", true), turn("dup", false)});
  t.entries["other"] = runtime("other", "u-o", "z", true, {{"project_id", "q"}}, {});
  parked().push_back({{"execution_id", "dup"}});
  parked().push_back({{"execution_id", "mine"}, {"_korvel_deferred_runtime_key", "busy"},
                      {"_korvel_deferred_runtime_entry_id", "u-busy"}});
  parked().push_back({{"execution_id", "foreign"}, {"project_id", "q"}});

  run(mr::arms::config_changed(ctx, {{"project_id", "p"}, {"model", "new"}}));
  EXPECT_TRUE(t.entries["busy"].retire_after_turn);
  ASSERT_EQ(t.entries["busy"].queue.size(), 1u);
  EXPECT_EQ(t.entries["busy"].queue[0].execution_id, "k1");
  auto& q = parked();
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[1]["model"], "new");
  EXPECT_FALSE(q[2].contains("model"));
  EXPECT_EQ(q[3], (Value{{"execution_id", "t1"}, {"model", "new"}, {"resume", true}, {"agent_prompt", "prompt-t1"},
                         {"_korvel_deferred_runtime_key", "busy"}, {"_korvel_deferred_runtime_entry_id", "u-busy"}}));
  EXPECT_EQ(q[4]["execution_id"], "t2");
  EXPECT_EQ(wakeups, 1);
  EXPECT_EQ(runner->stopped, (std::vector<std::pair<std::string, std::string>>{{"idle", "u-idle"}}));

  run(mr::arms::config_changed(ctx, {{"project_id", ""}}));
  run(mr::arms::config_changed(ctx, {{"project_id", "none"}}));
  EXPECT_EQ(wakeups, 1);
  EXPECT_EQ(runner->stopped.size(), 1u);
}

TEST_F(ArmsTest, SettingsAndCredentials) {
  struct Case {
    Value value;
    std::uint32_t capacity;
  } cases[] = {{0, 1}, {3, 3}, {3.0, 3}, {-2, 3}, {"4", 3}, {4294967297ull, 1}};
  for (const auto& c : cases) {
    run(mr::arms::settings_updated(ctx, {{"max_parallel_agents", c.value}}));
    EXPECT_EQ(table().capacity, c.capacity) << c.value.dump();
  }
  Value creds = {{"openrouter_api_key", "k"}, {"openrouter_api_base", ""}, {"model", "m"}};
  run(mr::arms::runtime_credentials(ctx, creds));
  run(mr::arms::runtime_credentials(ctx, creds));
  EXPECT_EQ(runner->bridge_stops, 1);
  EXPECT_EQ(runner->opencode_stops, 1);
  EXPECT_EQ(*runner->env.env, (cr::ManagedEnvironment::Map{{"OPENROUTER_API_KEY", "k"},
                                                           {"KORVEL_OPENCODE_OPENROUTER_MODEL", "m"}}));
  run(mr::arms::runtime_credentials_revoked(ctx, Value::object()));
  run(mr::arms::runtime_credentials_revoked(ctx, Value::object()));
  EXPECT_EQ(runner->bridge_stops, 2);
  EXPECT_FALSE(runner->env.env);
}

TEST_F(ArmsTest, AnswersReachTheBrokerOrTheSession) {
  runner->answer_result = false;
  run(mr::arms::awaiting_input_answered(ctx, {{"request_id", nullptr}, {"answer_delivery_id", "d1"}}));
  run(mr::arms::awaiting_input_answered(ctx, {{"request_id", "r"}}));
  ASSERT_EQ(outbound->frames.size(), 1u);
  EXPECT_EQ(outbound->frames[0],
            (Value{{"type", "question.answer.receipt"},
                   {"data", {{"execution_id", nullptr}, {"request_id", nullptr}, {"answer_delivery_id", "d1"},
                             {"status", "unavailable"}}}}));

  run(mr::arms::awaiting_input_answered(
      ctx, {{"execution_id", "e"}, {"answer", "yes"}, {"selected_option", "A"}, {"turn_steering", "go"}}));
  run(mr::arms::awaiting_input_answered(ctx, {{"execution_id", "e"}, {"answer", "ignored"}, {"timeout", true}}));
  run(mr::arms::awaiting_input_answered(ctx, {{"execution_id", "e"}, {"answer", "plain"}}));
  ASSERT_EQ(runner->stdin_writes.size(), 3u);
  EXPECT_EQ(runner->stdin_writes[0].second,
            "[System] User replied to your question.\n<selected_option>\nA\n</selected_option>\n<user_answer>\nyes\n"
            "</user_answer>\n\ngo");
  EXPECT_EQ(runner->stdin_writes[1].second,
            "[System] Your question to the user timed out without a reply. Proceed based on best judgment or ask "
            "again with ask_user.");
  EXPECT_EQ(runner->stdin_writes[2].second, "[System] User replied to your question.\n<user_answer>\nplain\n</user_answer>");

  runner->stdin_result = false;
  run(mr::arms::awaiting_input_answered(ctx, {{"execution_id", "e"}, {"answer", "a"}}));
  ASSERT_EQ(outbound->frames.size(), 2u);
  EXPECT_EQ(outbound->frames[1]["type"], "awaiting_input.inject_failed");
  EXPECT_EQ(outbound->frames[1]["data"]["content"],
            "\"[System] User replied to your question.\\n<user_answer>\\na\\n</user_answer>\"");

  run(mr::arms::delegation_completed(ctx, {{"parent_execution_id", "p"}, {"summary", "s"}, {"turn_steering", "t"}}));
  run(mr::arms::delegation_completed(ctx, {{"summary", "s"}}));
  EXPECT_EQ(runner->stdin_writes.back(),
            (std::pair<std::string, std::string>{"p", R"({"parent_execution_id":"p","summary":"s"})" "\n\nt"}));
  EXPECT_EQ(outbound->frames.size(), 2u);
}

TEST_F(ArmsTest, ContinuationReachesTheTurnThatAskedForIt) {
  // The agent's own turn waits in the runner's table; the router's answer is handed to it.
  auto rx = run([]() -> boost::asio::awaitable<Receiver> {
    auto registering = app_lib::companion_core::cli_runner::unsolicited_turn::pending_continuations().register_waiter(
        "ended-1");
    auto received = co_await std::move(registering);
    co_return std::make_shared<base::async::OneshotReceiver<std::string>>(std::move(received));
  }());
  run(mr::arms::continued_created(ctx, {{"previous_execution_id", "ended-1"}, {"execution_id", "next-1"}}));
  EXPECT_EQ(rx->try_receive(), std::optional<std::string>("next-1"));
  EXPECT_TRUE(outbound->frames.empty());
}

TEST_F(ArmsTest, ContinuationsAreDeliveredOnceAndAbandonedOtherwise) {
  auto rx = run(waiter("prev-1"));
  run(mr::arms::continued_created(ctx, {{"previous_execution_id", "prev-1"}, {"execution_id", "c1"}}));
  EXPECT_EQ(rx->try_receive(), std::optional<std::string>("c1"));
  run(mr::arms::continued_created(ctx, {{"previous_execution_id", "prev-1"}, {"execution_id", "c1"}}));
  EXPECT_TRUE(outbound->frames.empty());

  {
    auto gone = run(waiter("prev-2"));
  }
  run(mr::arms::continued_created(ctx, {{"previous_execution_id", "prev-2"}, {"execution_id", "c2"}}));
  ASSERT_EQ(outbound->frames.size(), 1u);
  EXPECT_EQ(outbound->frames[0], (Value{{"type", "execution.continued.abandon"}, {"data", {{"execution_id", "c2"}}}}));

  // 33 deliveries later the first pair is forgotten.
  for (int i = 0; i < 32; ++i) {
    auto w = run(waiter("p" + std::to_string(i)));
    run(mr::arms::continued_created(ctx, {{"previous_execution_id", "p" + std::to_string(i)},
                                          {"execution_id", "x"}}));
  }
  run(mr::arms::continued_created(ctx, {{"previous_execution_id", "prev-1"}, {"execution_id", "c1"}}));
  EXPECT_EQ(outbound->frames.size(), 2u);

  mr::arms::segment_stop(ctx, {{"cli_session_id", "s"}, {"checkpoint", "true"}});
  mr::arms::segment_stop(ctx, {{"cli_session_id", "s2"}, {"checkpoint", true}});
  mr::arms::segment_stop(ctx, Value::object());
  EXPECT_EQ(runner->checkpoints, (std::vector<std::pair<std::string, bool>>{{"s", false}, {"s2", true}}));

  run(mr::arms::presentation_delivery_failed(ctx, {{"presentation_id", "p"}, {"execution_id", "e"}}));
  run(mr::arms::presentation_delivery_failed(ctx, {{"presentation_id", "p"}}));
  ASSERT_EQ(neighbours->calls.size(), 1u);
  EXPECT_EQ(neighbours->data[0]["reason"], "presentation_delivery_rejected");
}

TEST_F(ArmsTest, TaskRefinement) {
  std::string raw(1999, 'a');
  raw += "\xc3\xa9";  // 2001 bytes, the last character split by the limit
  std::string prompt = mr::arms::refine_prompt(raw);
  EXPECT_NE(prompt.find("\"\"\"\n" + std::string(1999, 'a') + "\n\"\"\""), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\n\"\"\""));
  EXPECT_NE(mr::arms::refine_prompt(std::string(2000, 'b')).find(std::string(2000, 'b') + "\n"), std::string::npos);

  ctx.child_path = "/nonexistent-folder";
  run(mr::arms::task_refine_request(ctx, {{"request_id", "r"}, {"raw_input", ""}}));
  EXPECT_TRUE(outbound->frames.empty());
  run(mr::arms::task_refine_request(ctx, {{"request_id", "r"}, {"raw_input", "fix it"}}));
  ASSERT_EQ(outbound->frames.size(), 1u);
  EXPECT_EQ(outbound->frames[0], (Value{{"type", "task.refined"},
                                        {"data", {{"request_id", "r"}, {"title", ""}, {"description", ""}, {"ok", false}}}}));

  peers::TempDir bin{"korvel-router-claude"};
  {
    std::ofstream(bin / "claude") << "#!/bin/sh\n";
  }
  ::chmod((bin / "claude").c_str(), 0755);
  ctx.child_path = "/nonexistent-folder:" + bin.path().string();
  run(mr::arms::task_refine_request(ctx, {{"request_id", "r2"}, {"raw_input", "fix it"}}));
  ASSERT_EQ(neighbours->calls, (std::vector<std::string>{"refine"}));
  EXPECT_EQ(neighbours->data[0]["program"], (bin / "claude").string());
  EXPECT_EQ(neighbours->data[0]["request_id"], "r2");
}

}  // namespace

namespace {

class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (auto n : names) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
  }
  static void set(const char* n, const char* v) { v ? ::setenv(n, v, 1) : ::unsetenv(n); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ClaudeConfigDirTest, HomeAndOverride) {
  EnvGuard guard{"HOME", "USERPROFILE", "CLAUDE_CONFIG_DIR"};
  struct Case {
    const char* home;
    const char* profile;
    const char* config;
    std::optional<std::string> expected;
  } cases[] = {
      {"/h", nullptr, nullptr, "/h/.claude"},
      {"  ", "/p", nullptr, "/p/.claude"},
      {nullptr, nullptr, nullptr, std::nullopt},
      {"/h", nullptr, "~", "/h"},
      {"/h", nullptr, "~//work/claude", "/h/work/claude"},
      {nullptr, nullptr, "~/x", std::nullopt},
      {"/h", nullptr, "~x", "~x"},
      {"/h", nullptr, "   ", "/h/.claude"},
      {"/h", nullptr, "/etc/claude", "/etc/claude"},
  };
  for (const auto& c : cases) {
    EnvGuard::set("HOME", c.home);
    EnvGuard::set("USERPROFILE", c.profile);
    EnvGuard::set("CLAUDE_CONFIG_DIR", c.config);
    auto dir = app_lib::companion_core::message_router::claude_config_dir();
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.expected)
        << (c.config ? c.config : "(unset)");
  }
}

}  // namespace
