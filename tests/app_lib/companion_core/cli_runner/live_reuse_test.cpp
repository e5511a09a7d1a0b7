// Reuse of live runtimes by an execution start: the three paths before preparation (busy
// follow-up, warm runtime by prewarm key, same signature), the hand-off after preparation, the
// warm-up's own gate, relayed prompts and the after-turn refresh. Runtimes are registry entries
// with a recording transport; the bridge is an in-process double. Every frame is written with
// the registry lock free, and no execution gets two terminal frames.
#include "app_lib/companion_core/cli_runner/live_reuse.hpp"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/async/event.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "app_lib/companion_core/cli_runner/start_road.hpp"
#include "peers/frame_recorder.hpp"
#include "peers/log_capture.hpp"

namespace live_reuse_test {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace road = app_lib::companion_core::cli_runner::start_road;
namespace reuse = app_lib::companion_core::cli_runner::live_reuse;
namespace ab = app_lib::companion_core::adapter_bridge;

constexpr const char* kKey = "0d1c2b3a-4f5e-4a7b-8c9d-0e1f2a3b4c5d";

class Recording : public cr::RuntimeTransport {
 public:
  Recording(cr::TransportKind kind, std::optional<std::string> fail) : kind_(kind), fail_(std::move(fail)) {}
  cr::TransportKind kind() const override { return kind_; }
  asio::awaitable<std::expected<void, std::string>> deliver_turn(json content) override {
    // Agent input never waits under the registry lock.
    if (registry) lock_free_at_delivery = lock_free_at_delivery && registry->try_lock().has_value();
    if (fail_) co_return std::unexpected(*fail_);
    std::lock_guard lock(mutex);
    delivered.push_back(std::move(content));
    co_return std::expected<void, std::string>{};
  }
  std::mutex mutex;
  cr::RuntimeRegistry* registry = nullptr;
  bool lock_free_at_delivery = true;
  std::vector<json> delivered;

 private:
  cr::TransportKind kind_;
  std::optional<std::string> fail_;
};

// Registers a runtime as the road would, its agent session indexed.
asio::awaitable<void> insert_runtime(std::shared_ptr<cr::CliRunner> runner, cr::RuntimeEntry entry) {
  auto locking = runner->runtime_registry().lock();
  auto table = co_await std::move(locking);
  table->native_sessions[entry.cli_session_id].insert(entry.key);
  std::string key = entry.key;
  table->entries.emplace(std::move(key), std::move(entry));
}

class LiveReuse : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  peers::FrameRecorder frames;
  cr::FrameSink record = frames.sink();  // kept alive: the sink's coroutine refers to it
  std::shared_ptr<cr::CliRunner> runner;
  std::vector<json> prepared;          // contexts the bridge prepared
  std::vector<std::string> released;   // runs given back
  std::string signature = "hash-1";    // what the bridge's signature answers
  bool signature_fails = false;
  bool healthy = true;
  bool written_under_lock = false;
  std::function<asio::awaitable<void>()> during_signature;

  void SetUp() override {
    road::StartRoadOptions o;
    o.transports = cr::TransportServices::unavailable();
    o.transports.claude_built = o.transports.codex_built = o.transports.opencode_built = true;
    o.prepare = [this](json context) -> asio::awaitable<std::expected<ab::PreparedRun, std::string>> {
      prepared.push_back(context);
      ab::PreparedRun run;
      run.agent_token_id = "tok-" + std::to_string(prepared.size());
      run.prepared.args = {"/nonexistent/agent"};
      run.prepared.context = context;
      run.prepared.mcp_hash = "hash-1";
      co_return run;
    };
    o.release = [this](ab::PreparedRun run) -> asio::awaitable<void> {
      released.push_back(run.agent_token_id);
      co_return;
    };
    o.bind_identity = [](const ab::PreparedExecution&, const json&) -> std::expected<void, std::string> { return {}; };
    o.reuse.signature = [this](json) -> asio::awaitable<std::expected<std::string, std::string>> {
      if (during_signature) {
        auto during = during_signature();
        co_await std::move(during);
      }
      if (signature_fails) co_return std::unexpected(std::string("bridge down"));
      co_return signature;
    };
    o.reuse.server_endpoint = [](const cr::RuntimeTransport& t) -> std::optional<cr::ServerEndpoint> {
      if (t.kind() != cr::TransportKind::OpenCodeServer) return std::nullopt;
      return cr::ServerEndpoint{"http://127.0.0.1:1/", ""};
    };
    o.reuse.healthy = [this](cr::ServerEndpoint, std::chrono::milliseconds budget) -> asio::awaitable<bool> {
      EXPECT_EQ(budget, 500ms);
      co_return healthy;
    };
    cr::CliRunnerOptions options;
    options.send = [this](json frame) -> asio::awaitable<void> {
      if (runner && !runner->runtime_registry().try_lock()) written_under_lock = true;
      auto sending = record(std::move(frame));
      co_await std::move(sending);
    };
    options.launchers = road::launchers(std::move(o));
    runner = cr::CliRunner::create(std::move(options));
  }

  void TearDown() override {
    EXPECT_FALSE(written_under_lock);
    // One terminal frame per execution at most.
    std::map<std::string, int> terminal;
    for (const auto& f : frames.all()) {
      if (f["type"] == "execution.completed" || f["type"] == "execution.failed") ++terminal[f["data"]["execution_id"]];
    }
    for (const auto& [id, n] : terminal) EXPECT_EQ(n, 1) << id;
    loop.run(runner->shutdown_runners());
  }

  json metadata() {
    return json{{"adapter_type", "claude_cli"}, {"agent_key", "builder"}, {"project_id", "proj-1"},
                {"runtime_storage_key", kKey}};
  }

  std::shared_ptr<Recording> add_runtime(std::string execution, bool idle, std::optional<std::string> fail = {},
                                         cr::TransportKind kind = cr::TransportKind::ClaudeStream,
                                         std::function<void(cr::RuntimeEntry&)> edit = {}) {
    auto transport = std::make_shared<Recording>(kind, std::move(fail));
    transport->registry = &runner->runtime_registry();
    cr::RuntimeEntry e;
    e.key = kKey;
    e.runtime_storage_key = kKey;
    e.execution_id = e.launch_execution_id = execution;
    e.identity.execution_id = execution;
    e.cli_session_id = "sess-1";
    e.agent_key = "builder";
    e.project_id = "proj-1";
    e.adapter_type = "claude_cli";
    e.mcp_hash = "hash-1";
    e.metadata = metadata();
    e.transport = transport;
    e.idle = idle;
    e.set_generation(cr::IdentityGeneration::random());
    if (edit) edit(e);
    loop.run(insert_runtime(runner, std::move(e)));
    return transport;
  }

  std::optional<cr::RuntimeEntry> entry() {
    return loop.run([](std::shared_ptr<cr::CliRunner> r) -> asio::awaitable<std::optional<cr::RuntimeEntry>> {
      auto locking = r->runtime_registry().lock();
      auto table = co_await std::move(locking);
      auto it = table->entries.find(kKey);
      if (it == table->entries.end()) co_return std::nullopt;
      co_return it->second;
    }(runner));
  }

  json follow_up(std::string execution, std::string prompt = "next step") {
    json data = metadata();
    data["execution_id"] = std::move(execution);
    data["cli_session_id"] = "sess-1";
    data["resume"] = true;
    data["prompt"] = std::move(prompt);
    return data;
  }

  void start(json data) { loop.run(runner->handle_execution_start(std::move(data))); }
};

TEST_F(LiveReuse, IdleRuntimeWithTheSameSignatureTakesTheStartAsANewTurn) {
  auto transport = add_runtime("exec-0", true);
  start(follow_up("exec-1"));
  EXPECT_EQ(frames.types(),
            (std::vector<std::string>{"execution.accepted", "execution.prompt_delivered", "execution.status"}));
  EXPECT_EQ(frames.all()[0]["data"]["cli_session_id"], "sess-1");
  ASSERT_EQ(transport->delivered.size(), 1u);
  EXPECT_EQ(transport->delivered[0], "next step");
  EXPECT_TRUE(transport->lock_free_at_delivery);
  EXPECT_TRUE(prepared.empty());  // nothing was prepared for it
  auto e = entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->execution_id, "exec-1");
  EXPECT_FALSE(e->idle);
}

TEST_F(LiveReuse, BusyRuntimeQueuesTheFollowUpAndStartsItWhenTheTurnEnds) {
  auto transport = add_runtime("exec-0", false);
  start(follow_up("exec-1"));
  EXPECT_EQ(frames.types(), (std::vector<std::string>{"execution.accepted", "execution.queued"}));
  EXPECT_TRUE(transport->delivered.empty());
  // A second follow-up queues behind the first, in order.
  start(follow_up("exec-2", "and then"));
  ASSERT_EQ(entry()->queue.size(), 2u);

  auto e = entry();
  auto outcome = loop.run(runner->after_turn_refresh(kKey, e->generation));
  EXPECT_EQ(outcome.kind, cr::AfterTurnOutcome::Kind::NextTurnStarted);
  EXPECT_TRUE(transport->lock_free_at_delivery);
  ASSERT_EQ(transport->delivered.size(), 1u);
  EXPECT_EQ(transport->delivered[0], "next step");
  EXPECT_EQ(entry()->execution_id, "exec-1");
  EXPECT_EQ(frames.types().back(), "execution.prompt_delivered");
  outcome = loop.run(runner->after_turn_refresh(kKey, e->generation));
  EXPECT_EQ(outcome.kind, cr::AfterTurnOutcome::Kind::NextTurnStarted);
  EXPECT_EQ(transport->delivered.back(), "and then");
  EXPECT_EQ(loop.run(runner->after_turn_refresh(kKey, e->generation)).kind, cr::AfterTurnOutcome::Kind::NowIdle);
}

TEST_F(LiveReuse, BusyFollowUpWithoutContentIsAnsweredOnce) {
  add_runtime("exec-0", false);
  start(follow_up("exec-1", ""));
  EXPECT_EQ(frames.types(), (std::vector<std::string>{"execution.failed"}));
  EXPECT_EQ(frames.all()[0]["data"],
            (json{{"execution_id", "exec-1"}, {"error", std::string(reuse::kEmptyFollowUp)}, {"error_kind", "validation_error"}}));
  EXPECT_TRUE(entry()->queue.empty());
}

TEST_F(LiveReuse, BusyRuntimeWithAnotherToolContractParksTheStartBehindItsTurn) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "signature fails" : "signature differs");
    signature = "hash-2";
    signature_fails = fails;
    add_runtime(fails ? "run-b" : "run-a", false);
    const std::string id = fails ? "exec-b" : "exec-a";
    start(follow_up(id));
    auto types = frames.types();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
              (std::vector<std::string>{"execution.accepted", "execution.queued"}));
    auto parked = loop.run([](std::shared_ptr<cr::CliRunner> r) -> asio::awaitable<std::deque<json>> {
      auto locking = r->parked_starts().lock();
      auto queue = co_await std::move(locking);
      co_return *queue;
    }(runner));
    ASSERT_FALSE(parked.empty());
    EXPECT_EQ(parked.back()["execution_id"], id);
    EXPECT_EQ(parked.back()["_korvel_deferred_runtime_key"], kKey);
    loop.run(runner->shutdown_runners());
    SetUp();
  }
}

TEST_F(LiveReuse, StartCancelledWhileItsSignatureIsAskedEndsWithoutTouchingTheRuntime) {
  auto transport = add_runtime("exec-0", true);
  during_signature = [this]() -> asio::awaitable<void> {
    auto cancelling = runner->cancel_execution(json{{"execution_id", "exec-1"}}, false);
    co_await std::move(cancelling);
  };
  start(follow_up("exec-1"));
  EXPECT_TRUE(frames.of_type("execution.accepted").empty());
  EXPECT_TRUE(transport->delivered.empty());
  EXPECT_TRUE(prepared.empty());
  EXPECT_EQ(entry()->execution_id, "exec-0");
  EXPECT_TRUE(entry()->idle);
}

TEST_F(LiveReuse, FailedDeliveryIntoAnIdleRuntimeStopsItAndFailsTheExecutionOnce) {
  add_runtime("exec-0", true, std::string("stdin not available"));
  start(follow_up("exec-1"));
  EXPECT_EQ(frames.types(), (std::vector<std::string>{"execution.accepted", "execution.failed"}));
  EXPECT_EQ(frames.all()[1]["data"], (json{{"execution_id", "exec-1"},
                                           {"error", "Transport error on signature reuse: stdin not available"},
                                           {"error_kind", "transport_error"}}));
  EXPECT_FALSE(entry());
}

TEST_F(LiveReuse, WarmRuntimeIsConsumedByItsPrewarmKeyAndStopsBeingWarm) {
  auto transport = add_runtime("prewarm-1", true, {}, cr::TransportKind::ClaudeStream, [](cr::RuntimeEntry& e) {
    e.prewarm_key = "pk-1";
    e.metadata["is_prewarm"] = true;
    e.metadata["prewarm_key"] = "pk-1";
  });
  auto data = follow_up("exec-1");
  data["prewarm_key"] = "pk-1";
  data["conversation_id"] = "conv-9";  // the warm runtime did not know it yet
  start(std::move(data));
  EXPECT_EQ(frames.types(),
            (std::vector<std::string>{"execution.accepted", "execution.prompt_delivered", "execution.status"}));
  EXPECT_EQ(transport->delivered.size(), 1u);
  auto e = entry();
  EXPECT_EQ(e->execution_id, "exec-1");
  EXPECT_FALSE(e->prewarm_key);
  EXPECT_FALSE(e->metadata.contains("is_prewarm"));
  EXPECT_FALSE(e->metadata.contains("prewarm_key"));
}

TEST_F(LiveReuse, UnresponsiveWarmServerIsDiscardedAndTheStartRunsFresh) {
  healthy = false;
  signature = "hash-other";  // nor does the signature path take it
  add_runtime("prewarm-1", true, {}, cr::TransportKind::OpenCodeServer, [](cr::RuntimeEntry& e) {
    e.prewarm_key = "pk-1";
    e.adapter_type = "opencode_cli";
  });
  auto data = follow_up("exec-1");
  data["prewarm_key"] = "pk-1";
  start(std::move(data));
  EXPECT_FALSE(entry());            // discarded
  EXPECT_EQ(prepared.size(), 1u);  // then prepared fresh (the double's agent cannot start)
}

TEST_F(LiveReuse, PreparedStartForAnIdleRuntimeOfTheSameContextIsHandedOver) {
  auto transport = add_runtime("exec-0", true);
  auto data = metadata();
  data["execution_id"] = "exec-1";
  data["prompt"] = "fresh words";
  start(std::move(data));  // no resume: prepared, then handed to the live runtime
  EXPECT_EQ(frames.types(),
            (std::vector<std::string>{"execution.accepted", "execution.prompt_delivered", "execution.status"}));
  EXPECT_EQ(prepared.size(), 1u);
  EXPECT_EQ(released, (std::vector<std::string>{"tok-1"}));
  EXPECT_EQ(transport->delivered, (std::vector<json>{"fresh words"}));
  EXPECT_EQ(entry()->execution_id, "exec-1");
}

TEST_F(LiveReuse, PreparedStartWithAFailingTransportFailsOnceAndReleasesItsRun) {
  add_runtime("exec-0", true, std::string("socket closed"));
  auto data = metadata();
  data["execution_id"] = "exec-1";
  data["prompt"] = "fresh words";
  start(std::move(data));
  EXPECT_EQ(frames.types(), (std::vector<std::string>{"execution.accepted", "execution.failed"}));
  EXPECT_EQ(frames.all()[1]["data"]["error"], "Transport error on reuse: socket closed");
  EXPECT_EQ(released.size(), 1u);
  EXPECT_FALSE(entry());
}

TEST_F(LiveReuse, WarmUpsAreDedupedReservedAndSilentForAWarmSession) {
  add_runtime("prewarm-0", true, {}, cr::TransportKind::ClaudeStream, [](cr::RuntimeEntry& e) {
    e.prewarm_key = "pk-1";
    e.metadata["runtime_ready"] = true;
  });
  json warm = metadata();
  warm["execution_id"] = "prewarm-2";
  warm["is_prewarm"] = true;
  warm["prewarm_key"] = "pk-1";
  start(warm);
  ASSERT_EQ(frames.types(), (std::vector<std::string>{"runtime.prewarmed"}));
  EXPECT_EQ(frames.all()[0]["data"]["cli_session_id"], "sess-1");
  EXPECT_EQ(frames.all()[0]["data"]["runtime_ready"], true);
  EXPECT_TRUE(prepared.empty());

  // A resuming warm-up of a session whose runtime runs: nothing at all.
  warm["execution_id"] = "prewarm-3";
  warm["prewarm_key"] = "pk-other";
  warm["prewarm_resume"] = true;
  warm["cli_session_id"] = "sess-1";
  start(warm);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_TRUE(prepared.empty());

  // A second warm-up of a key in flight is skipped.
  auto held = runner->reserve_prewarm_key("pk-busy");
  ASSERT_TRUE(held);
  warm.erase("prewarm_resume");
  warm["execution_id"] = "prewarm-4";
  warm["prewarm_key"] = "pk-busy";
  warm["runtime_storage_key"] = "1d1c2b3a-4f5e-4a7b-8c9d-0e1f2a3b4c5d";
  start(warm);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_TRUE(prepared.empty());
}

TEST_F(LiveReuse, RelayedPromptsGoIntoTheSessionsRuntime) {
  auto transport = add_runtime("exec-0", true);
  EXPECT_TRUE(loop.run(runner->inject_or_queue("sess-1", json("relayed"))));
  EXPECT_EQ(transport->delivered, (std::vector<json>{"relayed"}));
  EXPECT_FALSE(entry()->idle);
  // Busy now: the next one queues behind, without an execution of its own.
  EXPECT_TRUE(loop.run(runner->inject_or_queue("sess-1", json("later"))));
  ASSERT_EQ(entry()->queue.size(), 1u);
  EXPECT_FALSE(entry()->queue.front().execution_id);
  EXPECT_FALSE(loop.run(runner->inject_or_queue("sess-unknown", json("lost"))));
  EXPECT_TRUE(frames.all().empty());
  // The relayed turn's end reports nothing more for the execution that had already ended.
  EXPECT_FALSE(loop.run(runner->fail_execution_once("exec-0", "late", "session_error")));
}

TEST_F(LiveReuse, RelayedPromptThatCannotBeDeliveredIsTheRoutersToReport) {
  add_runtime("exec-0", true, std::string("stdin not available"));
  EXPECT_FALSE(loop.run(runner->inject_or_queue("sess-1", json("relayed"))));
  EXPECT_FALSE(entry());  // the runtime is closed
  // The runtime's last execution had ended: nothing more is said about it.
  EXPECT_TRUE(frames.of_type("execution.failed").empty());
}

// Follow-ups racing with the ends of turns on the multi-threaded runtime: each follow-up reaches
// the agent at most once, none is lost (it runs or is reported at shutdown), and no execution
// gets two terminal frames.
TEST(LiveReuseThreaded, FollowUpsRacingTurnEndsRunOnceEach) {
  for (int round = 0; round < 10; ++round) {
    base::async::Runtime rt({.workers = 4, .blocking = 1});
    peers::FrameRecorder frames;
    road::StartRoadOptions o;
    o.transports = cr::TransportServices::unavailable();
    o.prepare = [](json) -> asio::awaitable<std::expected<ab::PreparedRun, std::string>> {
      co_return std::unexpected(std::string("no preparation in this test"));
    };
    o.release = [](ab::PreparedRun) -> asio::awaitable<void> { co_return; };
    o.reuse.signature = [](json) -> asio::awaitable<std::expected<std::string, std::string>> { co_return "hash-1"; };
    cr::CliRunnerOptions options;
    options.send = frames.sink();
    options.executor = rt.executor();
    options.launchers = road::launchers(std::move(o));
    auto runner = cr::CliRunner::create(std::move(options));

    auto transport = std::make_shared<Recording>(cr::TransportKind::OpenCodeServer, std::nullopt);
    cr::RuntimeEntry e;
    e.key = kKey;
    e.runtime_storage_key = kKey;
    e.execution_id = e.launch_execution_id = e.identity.execution_id = "run-0";
    e.cli_session_id = "sess-1";
    e.agent_key = "builder";
    e.project_id = "proj-1";
    e.mcp_hash = "hash-1";
    e.metadata = json{{"adapter_type", "opencode_cli"}, {"runtime_storage_key", kKey}};
    e.transport = transport;
    e.idle = false;
    e.set_generation(cr::IdentityGeneration::random());
    const auto generation = e.generation;
    rt.block_on(insert_runtime(runner, std::move(e)));

    constexpr int kFollowUps = 8;
    auto done = std::make_shared<base::async::Event>();
    auto left = std::make_shared<std::atomic<int>>(2 * kFollowUps);
    auto finish = [](std::shared_ptr<std::atomic<int>> left, std::shared_ptr<base::async::Event> done,
                     asio::awaitable<void> work) -> asio::awaitable<void> {
      co_await std::move(work);
      if (--*left == 0) done->set();
    };
    auto turn_end = [](std::shared_ptr<cr::CliRunner> r, cr::IdentityGeneration g) -> asio::awaitable<void> {
      auto refreshing = r->after_turn_refresh(kKey, g);
      co_await std::move(refreshing);
    };
    for (int i = 0; i < kFollowUps; ++i) {
      const std::string id = "f" + std::to_string(i);
      json data{{"execution_id", id}, {"agent_key", "builder"}, {"project_id", "proj-1"}, {"adapter_type", "opencode_cli"},
                {"runtime_storage_key", kKey}, {"cli_session_id", "sess-1"}, {"resume", true}, {"prompt", id}};
      base::async::spawn(rt.executor(), finish(left, done, runner->handle_execution_start(std::move(data))), "test");
      base::async::spawn(rt.executor(), finish(left, done, turn_end(runner, generation)), "test");
    }
    rt.block_on(done->wait());
    // Whatever is still queued runs as the turns end.
    for (int i = 0; i < kFollowUps; ++i) rt.block_on(turn_end(runner, generation));
    rt.block_on(runner->shutdown_runners());

    std::map<std::string, int> delivered, terminal;
    {
      std::lock_guard lock(transport->mutex);
      for (const auto& c : transport->delivered) ++delivered[c.get<std::string>()];
    }
    for (const auto& f : frames.all()) {
      if (f["type"] == "execution.completed" || f["type"] == "execution.failed") ++terminal[f["data"]["execution_id"]];
    }
    for (int i = 0; i < kFollowUps; ++i) {
      const std::string id = "f" + std::to_string(i);
      EXPECT_LE(delivered[id], 1) << id << " round " << round;
      EXPECT_LE(terminal[id], 1) << id << " round " << round;
      EXPECT_GE(delivered[id] + terminal[id], 1) << id << " lost, round " << round;
    }
  }
}

}  // namespace live_reuse_test
