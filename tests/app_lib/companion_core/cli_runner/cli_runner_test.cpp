// The agent runner: admission, capacity, the deferred dispatcher, the watchdog, keepalive and
// dormancy sweep on the manual clock, cancels, stops, shutdown, and one terminal frame per
// execution under concurrency.
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/async/event.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "base/process/capture.hpp"
#include "base/process/pipe.hpp"
#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "peers/frame_recorder.hpp"
#include "peers/log_capture.hpp"
#include "peers/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;

constexpr const char* kKeyA = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Every frame the runner sends, in order.
struct FrameLog : peers::FrameRecorder {
  std::vector<json> of(std::string_view type) const { return of_type(type); }
};

class FakeTransport : public cr::RuntimeTransport {
 public:
  explicit FakeTransport(cr::TransportKind kind) : kind_(kind) {}
  cr::TransportKind kind() const override { return kind_; }
  void interrupt() override { interrupted = true; }
  asio::awaitable<std::expected<void, std::string>> deliver_turn(json content) override {
    delivered.push_back(std::move(content));
    co_return std::expected<void, std::string>{};
  }
  bool interrupted = false;
  std::vector<json> delivered;

 private:
  cr::TransportKind kind_;
};

cr::RuntimeEntry make_entry(std::string key, std::string execution, bool idle, cr::TimePoint now) {
  cr::RuntimeEntry e;
  e.key = std::move(key);
  e.execution_id = execution;
  e.launch_execution_id = execution;
  e.idle = idle;
  e.set_generation(cr::IdentityGeneration::random());
  e.created = e.last_activity = e.turn_started = now;
  return e;
}

asio::awaitable<void> insert_entry(cr::CliRunner& runner, cr::RuntimeEntry entry) {
  auto locking = runner.runtime_registry().lock();
  auto table = co_await std::move(locking);
  std::string key = entry.key;
  table->entries.emplace(std::move(key), std::move(entry));
}

asio::awaitable<std::vector<std::string>> live_keys(cr::CliRunner& runner) {
  auto locking = runner.runtime_registry().lock();
  auto table = co_await std::move(locking);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : table->entries) keys.push_back(key);
  co_return keys;
}

asio::awaitable<std::size_t> parked_count(cr::CliRunner& runner) {
  auto locking = runner.parked_starts().lock();
  auto queue = co_await std::move(locking);
  co_return queue->size();
}

// A launcher that takes a capacity slot and registers a busy runtime for the start.
cr::StartLauncher registering_launcher(std::atomic<int>* launched = nullptr) {
  return [launched](std::shared_ptr<cr::CliRunner> runner, cr::StartContext& start) -> asio::awaitable<void> {
    auto admitting = runner->admit_capacity(start);
    auto admission = co_await std::move(admitting);
    if (!admission.reservation) co_return;
    auto entry = make_entry(admission.identity.key, start.execution_id, false, runner->clock().now());
    auto registry = runner->registry_handle();
    auto locking = registry->lock();
    auto table = co_await std::move(locking);
    auto back = cr::runtime_registry::commit_pending_entry(*registry, *table, std::move(entry), *admission.reservation, {});
    if (!back && launched) ++*launched;
  };
}

struct LoopRunner {
  base::async::TestLoop loop;
  FrameLog log;
  std::shared_ptr<cr::CliRunner> runner;

  explicit LoopRunner(std::map<std::string, cr::StartLauncher> launchers = {},
                      const std::function<void(cr::CliRunnerOptions&)>& configure = {}) {
    cr::CliRunnerOptions options;
    options.send = log.sink();
    options.clock = &loop.clock();
    options.executor = loop.executor();
    options.launchers = std::move(launchers);
    if (configure) configure(options);
    runner = cr::CliRunner::create(std::move(options));
  }
  ~LoopRunner() {
    if (runner) loop.run(runner->shutdown_runners());
  }
  void start(json data) { loop.run(runner->handle_execution_start(std::move(data))); }
};

TEST(RunnerAdmission, RefusalsBeforeAnyWork) {
  struct Case {
    std::string name;
    json data;
    std::vector<std::string> frames;  // "type:error_kind"
  };
  for (const auto& c : std::vector<Case>{
           {"no id", json{{"adapter_type", "claude_cli"}}, {}},
           {"empty id", json{{"execution_id", ""}}, {}},
           {"task worker", json{{"execution_id", "e1"}, {"task_worker", nullptr}},
            {"execution.failed:capability_denied"}},
           {"foreign folder", json{{"execution_id", "e1"}, {"cwd", "C:\\work"}}, {"execution.failed:capability_denied"}},
           {"foreign folder of a warm-up", json{{"execution_id", "prewarm-1"}, {"cwd", "rel"}, {"is_prewarm", true}}, {}},
           {"kind without transport", json{{"execution_id", "e1"}, {"adapter_type", "codex_cli"}},
            {"execution.failed:spawn_failed"}},
           {"warm-up without transport", json{{"execution_id", "prewarm-2"}, {"is_prewarm", true}}, {}},
       }) {
    SCOPED_TRACE(c.name);
    LoopRunner r;
    r.start(c.data);
    std::vector<std::string> got;
    for (const auto& f : r.log.of("execution.failed")) got.push_back("execution.failed:" + f["data"]["error_kind"].get<std::string>());
    EXPECT_EQ(got, c.frames);
    EXPECT_EQ(r.log.size(), c.frames.size());
  }
  LoopRunner r;
  r.start(json{{"execution_id", "e9"}, {"adapter_type", "codex_cli"}});
  EXPECT_EQ(r.log.of("execution.failed").at(0)["data"]["error"],
            "This Korvel build cannot start codex_cli agents yet, so the agent did not start.");
}

TEST(RunnerAdmission, ShutdownRefusesNewStartsButTaskWorkersFirst) {
  LoopRunner r;
  r.loop.run(r.runner->shutdown_runners());
  r.start(json{{"execution_id", "e1"}, {"task_worker", 1}});
  r.start(json{{"execution_id", "e2"}});
  auto failed = r.log.of("execution.failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["data"]["error_kind"], "capability_denied");
  EXPECT_EQ(failed[1]["data"]["error"], "Companion is shutting down");
  EXPECT_EQ(failed[1]["data"]["error_kind"], "session_error");
}

TEST(RunnerAdmission, ReplaysAndDuplicatesAreAnsweredNotStartedAgain) {
  int launched = 0;
  auto gate = std::make_shared<base::async::Event>();
  LoopRunner r({{"claude_cli", [&launched, gate](std::shared_ptr<cr::CliRunner>, cr::StartContext&) -> asio::awaitable<void> {
                   ++launched;
                   auto waiting = gate->wait();
                   co_await std::move(waiting);
                 }}});
  auto first = r.loop.spawn(r.runner->handle_execution_start(json{{"execution_id", "e1"}, {"adapter_type", "claude_cli"}}));
  EXPECT_FALSE(first.done());
  peers::LogCapture logs;
  r.start(json{{"execution_id", "e1"}, {"adapter_type", "claude_cli"}});
  EXPECT_EQ(launched, 1);
  EXPECT_EQ(r.log.size(), 0u);
  EXPECT_EQ(logs.count("Ignoring cancelled or duplicate start for e1"), 1);
  // A live runtime that serves the execution answers a duplicate with execution.accepted.
  auto entry = make_entry("k1", "e1", false, r.loop.clock().now());
  entry.cli_session_id = "s1";
  entry.metadata = json{{"agent_key", "a"}, {"project_id", "p"}};
  r.loop.run(insert_entry(*r.runner, std::move(entry)));
  r.start(json{{"execution_id", "e1"}, {"adapter_type", "claude_cli"}});
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log.of("execution.accepted")[0].dump(),
            R"({"data":{"agent_key":"a","cli_session_id":"s1","execution_id":"e1","project_id":"p"},"type":"execution.accepted"})");
  gate->set();
  r.loop.drain();
  EXPECT_TRUE(first.done());
  // A start recorded as delivered is answered from the record.
  r.runner->prompt_deliveries().record(json::object(), "e7", "s7");
  r.start(json{{"execution_id", "e7"}});
  EXPECT_EQ(r.log.of("execution.accepted").back()["data"]["cli_session_id"], "s7");
  // A start cancelled a moment ago is ignored.
  r.runner->remember_recent_key("e8");
  const auto before = r.log.size();
  r.start(json{{"execution_id", "e8"}, {"adapter_type", "claude_cli"}});
  EXPECT_EQ(r.log.size(), before);
  EXPECT_EQ(launched, 1);
}

TEST(RunnerAdmission, StartBehindAParkedStartOfItsKeyIsQueuedWithItsToken) {
  LoopRunner r({{"claude_cli", registering_launcher()}});
  {
    auto parked = r.loop.run(r.runner->parked_starts().lock());
    parked->push_back(json{{"execution_id", "earlier"}, {"runtime_storage_key", kKeyA}});
  }
  r.start(json{{"execution_id", "e2"}, {"runtime_storage_key", kKeyA}, {"adapter_type", "claude_cli"}});
  EXPECT_EQ(r.log.types(), (std::vector<std::string>{"execution.accepted", "execution.queued"}));
  auto parked = r.loop.run(r.runner->parked_starts().lock());
  ASSERT_EQ(parked->size(), 2u);
  EXPECT_TRUE(parked->back().contains("_korvel_start_claim_token"));
  // Its claim stays registered: a fresh start of the same id is refused meanwhile.
  parked.guard.unlock();
  r.start(json{{"execution_id", "e2"}});
  EXPECT_EQ(r.log.size(), 2u);
}

// A released parked start gives up its dispatching mark once it holds its storage key's lock: a
// new start of the key then waits for that lock and starts behind it instead of being parked.
TEST(RunnerAdmission, AReleasedParkedStartUnmarksItsKeyOnceItHoldsTheKeysLock) {
  std::vector<std::string> launched;
  auto gate = std::make_shared<base::async::Event>();
  cr::StartLauncher launcher = [&launched, gate](std::shared_ptr<cr::CliRunner>,
                                                 cr::StartContext& start) -> asio::awaitable<void> {
    launched.push_back(start.execution_id);
    if (start.execution_id != "first") co_return;
    auto waiting = gate->wait();
    co_await std::move(waiting);
  };
  LoopRunner r({{"claude_cli", launcher}});
  {
    auto parked = r.loop.run(r.runner->parked_starts().lock());
    parked->push_back(json{{"execution_id", "first"}, {"runtime_storage_key", kKeyA}, {"adapter_type", "claude_cli"}});
  }
  auto dispatched = r.loop.spawn(r.runner->dispatch_one_deferred());
  r.loop.drain();
  ASSERT_EQ(launched, std::vector<std::string>{"first"});
  EXPECT_FALSE(r.loop.run(r.runner->storage_key_is_busy(json{{"runtime_storage_key", kKeyA}})));
  auto second = r.loop.spawn(r.runner->handle_execution_start(
      json{{"execution_id", "second"}, {"runtime_storage_key", kKeyA}, {"adapter_type", "claude_cli"}}));
  r.loop.drain();
  EXPECT_FALSE(second.done());  // behind the first start's lock
  gate->set();
  r.loop.drain();
  EXPECT_TRUE(dispatched.done());
  EXPECT_TRUE(second.done());
  EXPECT_EQ(launched, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(r.log.of("execution.queued").empty());
}

TEST(RunnerCapacity, ConcurrentStartsNeverExceedTheCapacity) {
  for (int round = 0; round < 5; ++round) {
    base::async::Runtime rt({.workers = 4, .blocking = 1});
    FrameLog log;
    std::atomic<int> launched{0};
    cr::CliRunnerOptions options;
    options.send = log.sink();
    options.executor = rt.executor();
    options.launchers = {{"claude_cli", registering_launcher(&launched)}};
    auto runner = cr::CliRunner::create(std::move(options));
    rt.block_on([](std::shared_ptr<cr::CliRunner> runner) -> asio::awaitable<void> {
      auto locking = runner->runtime_registry().lock();
      auto table = co_await std::move(locking);
      table->capacity = 3;
    }(runner));
    constexpr int kStarts = 12;
    auto all_done = std::make_shared<base::async::Event>();
    auto left = std::make_shared<std::atomic<int>>(kStarts);
    for (int i = 0; i < kStarts; ++i) {
      json data{{"execution_id", "e" + std::to_string(i)}, {"adapter_type", "claude_cli"}, {"cli_session_id", "s" + std::to_string(i)}};
      base::async::spawn(rt.executor(),
                         [](std::shared_ptr<cr::CliRunner> runner, json data, std::shared_ptr<std::atomic<int>> left,
                            std::shared_ptr<base::async::Event> done) -> asio::awaitable<void> {
                           auto starting = runner->handle_execution_start(std::move(data));
                           co_await std::move(starting);
                           if (--*left == 0) done->set();
                         }(runner, std::move(data), left, all_done),
                         "test");
    }
    rt.block_on(all_done->wait());
    EXPECT_EQ(launched.load(), 3);
    EXPECT_EQ(rt.block_on(live_keys(*runner)).size(), 3u);
    EXPECT_EQ(rt.block_on(parked_count(*runner)), static_cast<std::size_t>(kStarts - 3));
    EXPECT_EQ(log.of("execution.queued").size(), static_cast<std::size_t>(kStarts - 3));
    EXPECT_EQ(rt.block_on(runner->occupied_runtime_slots()), 3u);
    rt.block_on(runner->shutdown_runners());
    // Every started or parked execution got exactly one terminal frame at shutdown.
    std::multiset<std::string> failed;
    for (const auto& f : log.of("execution.failed")) failed.insert(f["data"]["execution_id"].get<std::string>());
    EXPECT_EQ(failed.size(), static_cast<std::size_t>(kStarts));
    EXPECT_EQ(std::set<std::string>(failed.begin(), failed.end()).size(), failed.size());
  }
}

TEST(RunnerCapacity, ParkedStartRunsWhenASlotFrees) {
  std::atomic<int> launched{0};
  LoopRunner r({{"claude_cli", registering_launcher(&launched)}});
  r.runner->start_background();
  r.loop.drain();
  {
    auto table = r.loop.run(r.runner->runtime_registry().lock());
    table->capacity = 1;
  }
  r.start(json{{"execution_id", "e1"}, {"adapter_type", "claude_cli"}, {"cli_session_id", "s1"}});
  r.start(json{{"execution_id", "e2"}, {"adapter_type", "claude_cli"}, {"cli_session_id", "s2"}});
  EXPECT_EQ(launched.load(), 1);
  EXPECT_EQ(r.log.of("execution.queued").size(), 1u);
  auto keys = r.loop.run(live_keys(*r.runner));
  ASSERT_EQ(keys.size(), 1u);
  // e1's turn ends; its runtime is closed, which frees the slot and wakes the dispatcher.
  cr::IdentityGeneration generation;
  {
    auto table = r.loop.run(r.runner->runtime_registry().lock());
    auto& entry = table->entries.at(keys[0]);
    entry.idle = true;
    generation = entry.generation;
  }
  r.loop.run(r.runner->stop_runtime_generation(keys[0], generation, cr::SessionCloseReason::RuntimeStop));
  r.loop.drain();
  EXPECT_EQ(launched.load(), 2);
  EXPECT_EQ(r.loop.run(parked_count(*r.runner)), 0u);
  EXPECT_EQ(r.loop.run(live_keys(*r.runner)), std::vector<std::string>{"legacy:claude_cli:s2"});
}

TEST(RunnerBackground, WatchdogFailsStaleTurnsAndDiscardsUnusedWarmRuntimes) {
  LoopRunner r;
  const auto t0 = r.loop.clock().now();
  r.loop.run(insert_entry(*r.runner, make_entry("busy", "e1", false, t0)));
  r.loop.run(insert_entry(*r.runner, make_entry("warm", "prewarm-abc", true, t0)));
  r.runner->start_background();
  r.loop.drain();
  r.loop.advance(300s);  // warm runtime silent exactly 300 s: kept
  EXPECT_EQ(r.loop.run(live_keys(*r.runner)).size(), 2u);
  r.loop.advance(60s);
  EXPECT_EQ(r.loop.run(live_keys(*r.runner)), std::vector<std::string>{"busy"});
  EXPECT_TRUE(r.log.of("execution.failed").empty());
  r.loop.advance(240s);  // busy turn silent exactly 600 s: kept
  EXPECT_EQ(r.loop.run(live_keys(*r.runner)).size(), 1u);
  r.loop.advance(60s);
  auto failed = r.log.of("execution.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].dump(),
            R"j({"data":{"error":"Execution timed out (no activity for 10 minutes)","error_kind":"stale_timeout","execution_id":"e1"},"type":"execution.failed"})j");
  EXPECT_TRUE(r.loop.run(live_keys(*r.runner)).empty());
}

TEST(RunnerBackground, KeepaliveEveryThirtySecondsAndDormantRuntimesClosed) {
  LoopRunner r;
  const auto t0 = r.loop.clock().now();
  auto busy = make_entry("busy", "e1", false, t0);
  busy.project_agent_id = "pa";
  busy.metadata["_native_subagents_active"] = 1;  // the watchdog leaves it alone
  r.loop.run(insert_entry(*r.runner, std::move(busy)));
  r.loop.run(insert_entry(*r.runner, make_entry("idle", "e0", true, t0)));
  r.runner->start_background();
  r.loop.drain();
  EXPECT_EQ(r.log.of("runtime.keepalive").size(), 1u);
  r.loop.advance(30s);
  auto keepalives = r.log.of("runtime.keepalive");
  ASSERT_EQ(keepalives.size(), 2u);
  EXPECT_EQ(keepalives[1]["data"]["execution_ids"], json::array({"e1"}));
  // The idle runtime is closed once idle for more than 1800 s.
  r.loop.advance(1770s);
  EXPECT_EQ(r.loop.run(live_keys(*r.runner)).size(), 2u);
  r.loop.advance(60s);
  auto keys = r.loop.run(live_keys(*r.runner));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "idle"), 0);
}

// The keepalive lists the starts in flight beside the busy runtimes, each id once, and sends
// nothing once neither is left.
TEST(RunnerBackground, KeepaliveListsTheStartsInFlight) {
  LoopRunner r;
  r.loop.run(insert_entry(*r.runner, make_entry("busy", "e-busy", false, r.loop.clock().now())));
  auto tracking = r.runner->start_tracking();
  ASSERT_TRUE(tracking);
  auto waiting = cr::StartTracking::waiting(tracking, "e-wait");
  auto running = cr::StartTracking::waiting(tracking, "e-run");
  running.started();
  auto replayed = cr::StartTracking::waiting(tracking, "e-run");  // a replay waits in the lane beside it
  auto busy_too = cr::StartTracking::waiting(tracking, "e-busy");
  r.loop.run(r.runner->keepalive_pass());
  auto keepalives = r.log.of("runtime.keepalive");
  ASSERT_EQ(keepalives.size(), 1u);
  EXPECT_EQ(keepalives[0]["data"]["execution_ids"], json::array({"e-busy", "e-run", "e-wait"}));
  {
    auto table = r.loop.run(r.runner->runtime_registry().lock());
    table->entries.clear();
  }
  {
    auto gone = std::move(waiting);
    auto also = std::move(replayed);
  }
  r.loop.run(r.runner->keepalive_pass());
  EXPECT_EQ(r.log.of("runtime.keepalive").back()["data"]["execution_ids"], json::array({"e-busy", "e-run"}));
  {
    auto gone = std::move(running);
    auto also = std::move(busy_too);
  }
  r.loop.run(r.runner->keepalive_pass());
  EXPECT_EQ(r.log.of("runtime.keepalive").size(), 2u);
}

TEST(RunnerCancel, QueuedFollowUpFailsAndItsTurnIsStopped) {
  std::vector<std::string> marked;  // the link stops buffering the cancelled execution's output
  LoopRunner r({}, [&](cr::CliRunnerOptions& o) { o.mark_cancelled = [&](const std::string& id) { marked.push_back(id); }; });
  auto entry = make_entry("k", "a", false, r.loop.clock().now());
  entry.queue.push_back({std::string("b"), std::nullopt, "next", std::nullopt, std::nullopt});
  r.loop.run(insert_entry(*r.runner, std::move(entry)));
  r.loop.run(r.runner->cancel_execution(json{{"execution_id", "b"}}, false));
  auto failed = r.log.of("execution.failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["data"]["execution_id"], "b");
  EXPECT_EQ(failed[0]["data"]["error"], "Follow-up stopped with the turn it was added to");
  EXPECT_EQ(failed[0]["data"]["error_kind"], "cancelled");
  EXPECT_EQ(failed[1]["data"]["execution_id"], "a");
  EXPECT_TRUE(r.loop.run(live_keys(*r.runner)).empty());
  EXPECT_TRUE(r.runner->is_cancelled_execution("a"));
  EXPECT_TRUE(r.runner->is_cancelled_execution("b"));
  EXPECT_EQ(marked, std::vector<std::string>{"b"});
}

TEST(RunnerStop, HeldCloseIsNotClosedTwice) {
  LoopRunner r;
  auto entry = make_entry("k", "e1", true, r.loop.clock().now());
  entry.close = cr::CloseTicket{"held", cr::SessionCloseReason::Dormancy};
  const auto generation = entry.generation;
  r.loop.run(insert_entry(*r.runner, std::move(entry)));
  peers::LogCapture logs;
  r.loop.run(r.runner->stop_runtime_generation("k", generation, cr::SessionCloseReason::Cancel));
  EXPECT_TRUE(logs.has(base::log::Level::Info, cr::kLifecycleTarget,
                       "Runtime k Cancel waits for its Dormancy claim and closes when it releases (execution e1)"));
  r.loop.run(r.runner->stop_runtime_generation("k", generation, cr::SessionCloseReason::ProjectRestart));
  EXPECT_TRUE(logs.has(base::log::Level::Warn, cr::kLifecycleTarget,
                       "Runtime k ProjectRestart close gave up: Dormancy claim is held (execution e1)"));
  r.loop.run(r.runner->stop_runtime_generation("k", cr::IdentityGeneration{1, 1}, cr::SessionCloseReason::Cancel));
  auto table = r.loop.run(r.runner->runtime_registry().lock());
  ASSERT_EQ(table->entries.size(), 1u);
  EXPECT_TRUE(table->entries.at("k").stop_after_release);
}

TEST(RunnerStop, CredentialChangeStopsOnlyServerRuntimes) {
  LoopRunner r;
  const auto now = r.loop.clock().now();
  for (auto [key, kind] : std::vector<std::pair<std::string, cr::TransportKind>>{
           {"o1", cr::TransportKind::OpenCodeServer},
           {"o2", cr::TransportKind::OpenCodeServer},
           {"c1", cr::TransportKind::ClaudeStream}}) {
    auto entry = make_entry(key, "x-" + key, true, now);
    entry.transport = std::make_shared<FakeTransport>(kind);
    r.loop.run(insert_entry(*r.runner, std::move(entry)));
  }
  peers::LogCapture logs;
  r.loop.run(r.runner->stop_managed_opencode_sessions());
  EXPECT_EQ(logs.count("managed credentials changed \u2014 stopping 2 opencode server session(s)"), 1);
  EXPECT_EQ(r.loop.run(live_keys(*r.runner)), std::vector<std::string>{"c1"});
}

TEST(RunnerShutdown, EveryPendingExecutionFailsOnceInOrder) {
  LoopRunner r;
  const auto now = r.loop.clock().now();
  auto busy = make_entry("busy", "a", false, now);
  busy.queue.push_back({std::string("b"), std::nullopt, "x", std::nullopt, std::nullopt});
  busy.queue.push_back({std::string("c"), std::nullopt, "y", std::nullopt, std::nullopt});
  busy.queue.push_back({std::string("b"), std::nullopt, "z", std::nullopt, std::nullopt});
  r.loop.run(insert_entry(*r.runner, std::move(busy)));
  r.loop.run(insert_entry(*r.runner, make_entry("idle", "done", true, now)));
  r.loop.run(insert_entry(*r.runner, make_entry("warm", "prewarm-1", false, now)));
  {
    auto parked = r.loop.run(r.runner->parked_starts().lock());
    parked->push_back(json{{"execution_id", "p"}});
    parked->push_back(json{{"execution_id", "c"}});
  }
  r.loop.run(r.runner->shutdown_runners());
  std::vector<std::string> ids;
  for (const auto& f : r.log.of("execution.failed")) {
    EXPECT_EQ(f["data"]["error"], "Companion shut down before execution completed");
    EXPECT_EQ(f["data"]["error_kind"], "companion_shutdown");
    ids.push_back(f["data"]["execution_id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "p"}));
  EXPECT_TRUE(r.loop.run(live_keys(*r.runner)).empty());
  const auto sent = r.log.size();
  r.loop.run(r.runner->shutdown_runners());
  EXPECT_EQ(r.log.size(), sent);
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(RunnerShutdown, EndsEachRuntimesWholeProcessGroup) {
  base::async::Runtime rt({.workers = 2, .blocking = 1});
  FrameLog log;
  cr::CliRunnerOptions options;
  options.send = log.sink();
  options.executor = rt.executor();
  auto runner = cr::CliRunner::create(std::move(options));
  base::process::Command cmd({"/bin/sh", "-c", "sleep 60 & echo $!; wait"});
  cmd.out = base::process::Stdio::Pipe;
  auto spawned = base::process::spawn(cmd);
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto child = std::make_shared<cr::AgentChild>(std::move(*spawned));
  auto out = child->take_stdout();
  auto line = rt.block_on(out->read_line());
  ASSERT_TRUE(line.has_value());
  const pid_t grandchild = std::stoi(*line);
  const pid_t agent = child->pid();
  ASSERT_TRUE(process_alive(grandchild));
  auto entry = make_entry("k", "e1", false, std::chrono::steady_clock::now());
  entry.child = child;
  child.reset();
  rt.block_on(insert_entry(*runner, std::move(entry)));
  rt.block_on(runner->shutdown_runners());
  EXPECT_FALSE(process_alive(agent));
  peers::wait_until([&] { return !process_alive(grandchild); }, "the grandchild to end");
  EXPECT_FALSE(process_alive(grandchild));
  EXPECT_EQ(log.of("execution.failed").size(), 1u);
}

TEST(AgentChildren, AnAbandonedPendingChildEndsWithItsGrandchildrenAReleasedOneRunsOn) {
  base::async::Runtime rt({.workers = 1, .blocking = 1});
  auto start = [&](pid_t& grandchild) {
    base::process::Command cmd({"/bin/sh", "-c", "sleep 60 & echo $!; wait"});
    cmd.out = base::process::Stdio::Pipe;
    auto spawned = base::process::spawn(cmd);
    EXPECT_TRUE(spawned.has_value());
    auto child = std::make_shared<cr::AgentChild>(std::move(*spawned));
    auto out = child->take_stdout();
    auto line = rt.block_on(out->read_line());
    grandchild = line ? std::stoi(*line) : 0;
    return cr::PendingChild(std::move(child));
  };
  pid_t grandchild = 0;
  std::optional<cr::PendingChild> abandoned(start(grandchild));
  const pid_t agent = abandoned->get().pid();
  ASSERT_TRUE(process_alive(grandchild));
  abandoned.reset();
  peers::wait_until([&] { return !process_alive(grandchild) && !process_alive(agent); }, "the agent and its grandchild to end");
  EXPECT_FALSE(process_alive(agent));
  EXPECT_FALSE(process_alive(grandchild));

  pid_t kept_grandchild = 0;
  auto pending = start(kept_grandchild);
  auto owned = pending.release();
  EXPECT_THROW(pending.release(), std::logic_error);
  { auto dropped = std::move(pending); }
  EXPECT_TRUE(process_alive(owned->pid()));
  rt.block_on(owned->kill_process_tree());
  peers::wait_until([&] { return !process_alive(kept_grandchild); }, "the kept grandchild to end");
  EXPECT_FALSE(process_alive(kept_grandchild));
  EXPECT_EQ(owned->state(), cr::ChildState::Exited);
}

// A runner whose background work runs on the multi-threaded runtime `rt`.
std::shared_ptr<cr::CliRunner> threaded_runner(base::async::Runtime& rt, FrameLog& log) {
  cr::CliRunnerOptions options;
  options.send = log.sink();
  options.executor = rt.executor();
  return cr::CliRunner::create(std::move(options));
}

TEST(RunnerTerminalFrames, RacingWatchdogCancelAndShutdownSendOneEach) {
  for (int round = 0; round < 10; ++round) {
    base::async::Runtime rt({.workers = 4, .blocking = 1});
    FrameLog log;
    auto runner = threaded_runner(rt, log);
    const auto old = std::chrono::steady_clock::now() - 3600s;
    for (int i = 0; i < 8; ++i) {
      auto entry = make_entry("k" + std::to_string(i), "e" + std::to_string(i), false, old);
      entry.queue.push_back({"q" + std::to_string(i), std::nullopt, "x", std::nullopt, std::nullopt});
      rt.block_on(insert_entry(*runner, std::move(entry)));
    }
    auto done = std::make_shared<base::async::Event>();
    auto left = std::make_shared<std::atomic<int>>(3 + 8);
    auto finish = [](std::shared_ptr<std::atomic<int>> left, std::shared_ptr<base::async::Event> done,
                     asio::awaitable<void> work) -> asio::awaitable<void> {
      co_await std::move(work);
      if (--*left == 0) done->set();
    };
    base::async::spawn(rt.executor(), finish(left, done, runner->watchdog_pass()), "test");
    base::async::spawn(rt.executor(), finish(left, done, runner->shutdown_runners()), "test");
    base::async::spawn(rt.executor(), finish(left, done, runner->watchdog_pass()), "test");
    for (int i = 0; i < 8; ++i)
      base::async::spawn(rt.executor(),
                         finish(left, done, runner->cancel_execution(json{{"execution_id", "q" + std::to_string(i)}}, false)),
                         "test");
    rt.block_on(done->wait());
    std::map<std::string, int> terminal;
    for (const auto& f : log.of("execution.failed")) ++terminal[f["data"]["execution_id"].get<std::string>()];
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(terminal["e" + std::to_string(i)], 1) << "round " << round;
      EXPECT_EQ(terminal["q" + std::to_string(i)], 1) << "round " << round;
    }
  }
}

asio::awaitable<cr::RuntimeEntry*> entry_at(cr::CliRunner& runner, std::string key) {
  auto locking = runner.runtime_registry().lock();
  auto table = co_await std::move(locking);
  auto it = table->entries.find(key);
  co_return it == table->entries.end() ? nullptr : &it->second;
}

TEST(RunnerAfterTurn, NextFollowUpIdleOrRetire) {
  LoopRunner r;
  auto transport = std::make_shared<FakeTransport>(cr::TransportKind::OpenCodeServer);
  auto entry = make_entry(kKeyA, "A", false, r.loop.clock().now());
  entry.cli_session_id = "s1";
  entry.transport = transport;
  entry.metadata = json{{"runtime_storage_key", kKeyA}};
  auto follow_up = cr::new_prompt_record("B", "next prompt",
                                         json{{"execution_id", "B"}, {"runtime_storage_key", kKeyA}, {"adapter_type", "opencode_cli"}});
  entry.queue.push_back(follow_up);
  const auto generation = entry.generation;
  r.loop.run(insert_entry(*r.runner, std::move(entry)));

  EXPECT_EQ(r.loop.run(r.runner->after_turn_refresh(kKeyA, cr::IdentityGeneration{1, 1})).kind,
            cr::AfterTurnOutcome::Kind::Unchanged);
  auto started = r.loop.run(r.runner->after_turn_refresh(kKeyA, generation));
  EXPECT_EQ(started.kind, cr::AfterTurnOutcome::Kind::NextTurnStarted);
  EXPECT_EQ(transport->delivered, std::vector<json>{"next prompt"});
  auto delivered = r.log.of("execution.prompt_delivered");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["data"]["execution_id"], "B");
  EXPECT_EQ(delivered[0]["data"]["cli_session_id"], "s1");
  auto* live = r.loop.run(entry_at(*r.runner, kKeyA));
  EXPECT_EQ(live->execution_id, "B");
  EXPECT_FALSE(live->idle);

  // The queue is empty: the runtime waits, and B's terminal report can be taken again later.
  EXPECT_TRUE(r.loop.run(r.runner->fail_execution_once("B", "x", "unknown")));
  EXPECT_EQ(r.loop.run(r.runner->after_turn_refresh(kKeyA, generation)).kind, cr::AfterTurnOutcome::Kind::NowIdle);
  EXPECT_TRUE(live->idle);
  EXPECT_TRUE(r.loop.run(r.runner->fail_execution_once("B", "x", "unknown")));

  // Retiring: a follow-up already inside the agent is started, one that is not leaves it to close.
  live->retire_after_turn = true;
  auto inside = cr::new_prompt_record("C", "c", json{{"execution_id", "C"}, {"runtime_storage_key", kKeyA}});
  inside.delivery_id = "u1";
  live->queue.push_back(inside);
  EXPECT_EQ(r.loop.run(r.runner->after_turn_refresh(kKeyA, generation)).kind,
            cr::AfterTurnOutcome::Kind::NextTurnStarted);
  EXPECT_EQ(transport->delivered.size(), 1u);  // not written a second time
  live->queue.push_back(cr::new_prompt_record("D", "d", json{{"execution_id", "D"}}));
  EXPECT_EQ(r.loop.run(r.runner->after_turn_refresh(kKeyA, generation)).kind, cr::AfterTurnOutcome::Kind::Retire);
  r.loop.run(r.runner->close_after_turn(kKeyA, generation));
  EXPECT_TRUE(r.loop.run(live_keys(*r.runner)).empty());
  auto failed = r.log.of("execution.failed");
  ASSERT_EQ(failed.size(), 4u);  // B twice above, then the queued D and the running C
  EXPECT_EQ(failed[2]["data"]["execution_id"], "D");
  EXPECT_EQ(failed[2]["data"]["error"], "Runtime ended before the queued turn could start");
  EXPECT_EQ(failed[3]["data"]["execution_id"], "C");
}

TEST(RunnerAfterTurn, FollowUpThatCannotBeBoundIsDropped) {
  LoopRunner r;
  auto entry = make_entry(kKeyA, "A", false, r.loop.clock().now());
  entry.transport = std::make_shared<FakeTransport>(cr::TransportKind::OpenCodeServer);
  entry.queue.push_back(cr::new_prompt_record("B", "b", json{{"execution_id", "B"}}));  // another storage
  const auto generation = entry.generation;
  r.loop.run(insert_entry(*r.runner, std::move(entry)));
  auto outcome = r.loop.run(r.runner->after_turn_refresh(kKeyA, generation));
  EXPECT_EQ(outcome.kind, cr::AfterTurnOutcome::Kind::ActivationFailed);
  EXPECT_EQ(outcome.execution_id, "B");
  EXPECT_EQ(outcome.error, "runtime storage identity changed during reuse");
  EXPECT_TRUE(r.loop.run(entry_at(*r.runner, kKeyA))->queue.empty());
}

TEST(RunnerAfterTurn, TransportFailureClosesTheRuntimeAndReportsOnce) {
  LoopRunner r;
  auto entry = make_entry(kKeyA, "A", false, r.loop.clock().now());
  const auto generation = entry.generation;
  r.loop.run(insert_entry(*r.runner, std::move(entry)));
  r.loop.run(r.runner->fail_execution(kKeyA, generation, "A", "Transport error: pipe closed", "transport_error"));
  r.loop.run(r.runner->fail_execution(kKeyA, generation, "A", "Transport error: again", "transport_error"));
  EXPECT_TRUE(r.loop.run(live_keys(*r.runner)).empty());
  auto failed = r.log.of("execution.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["data"]["error"], "Transport error: pipe closed");
  EXPECT_EQ(failed[0]["data"]["error_kind"], "transport_error");
}

TEST(RunnerStartBookkeeping, WarmRuntimesAndBusyStorage) {
  LoopRunner r;
  auto warm = make_entry(kKeyA, "prewarm-1", false, r.loop.clock().now() - 100s);
  warm.prewarm_key = "pk";
  warm.cli_session_id = "warm-session";
  r.loop.run(insert_entry(*r.runner, std::move(warm)));
  auto found = r.loop.run(r.runner->find_live_prewarm_runtime("pk"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->cli_session_id, "warm-session");
  EXPECT_EQ(r.loop.run(entry_at(*r.runner, kKeyA))->last_activity, r.loop.clock().now());
  EXPECT_FALSE(r.loop.run(r.runner->find_live_prewarm_runtime("other")).has_value());
  r.loop.run(entry_at(*r.runner, kKeyA))->close = cr::CloseTicket{"t", cr::SessionCloseReason::Checkpoint};
  EXPECT_FALSE(r.loop.run(r.runner->find_live_prewarm_runtime("pk")).has_value());

  r.loop.run(r.runner->announce_prewarm_ready(json{{"prewarm_resume", true}}, "s", 5));
  EXPECT_EQ(r.log.size(), 0u);
  r.loop.run(r.runner->announce_prewarm_ready(json{{"prewarm_resume", "true"}, {"prewarm_key", "pk"}}, "s", 5));
  auto receipts = r.log.of("runtime.prewarmed");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["data"]["cli_session_id"], "s");
  EXPECT_TRUE(receipts[0]["data"]["surface"].is_null());

  r.loop.run(r.runner->send_starting_status("e1", "agent"));
  EXPECT_EQ(r.log.of("execution.status").at(0)["data"],
            json::parse(R"({"agent_key":"agent","execution_id":"e1","status":"running"})"));

  EXPECT_FALSE(r.loop.run(r.runner->storage_key_is_busy(json::object())));
  EXPECT_FALSE(r.loop.run(r.runner->storage_key_is_busy(json{{"runtime_storage_key", "k"}})));
  r.loop.run(r.runner->park_deferred_start(json{{"execution_id", "p"}, {"runtime_storage_key", "k"}}));
  EXPECT_TRUE(r.loop.run(r.runner->storage_key_is_busy(json{{"runtime_storage_key", "k"}})));
  EXPECT_FALSE(r.loop.run(r.runner->storage_key_is_busy(json{{"runtime_storage_key", 5}})));
}

TEST(RunnerBackground, AtMostFourCheckpointsRunAtOnce) {
  base::async::TestLoop loop;
  FrameLog log;
  auto gate = std::make_shared<base::async::Event>();
  auto running = std::make_shared<int>(0);
  auto most = std::make_shared<int>(0);
  auto started = std::make_shared<int>(0);
  cr::CliRunnerOptions options;
  options.send = log.sink();
  options.clock = &loop.clock();
  options.executor = loop.executor();
  options.checkpoint = [=](std::string, cr::IdentityGeneration, cr::TimePoint) -> asio::awaitable<void> {
    ++*started;
    *most = std::max(*most, ++*running);
    co_await gate->wait();
    --*running;
  };
  auto runner = cr::CliRunner::create(std::move(options));
  const auto t0 = loop.clock().now();
  for (int i = 0; i < 6; ++i) loop.run(insert_entry(*runner, make_entry("k" + std::to_string(i), "e", true, t0)));
  loop.advance(1800s);  // exactly 1800 s idle: not yet
  EXPECT_TRUE(loop.spawn(runner->dormancy_pass()).done());
  EXPECT_EQ(*started, 0);
  loop.advance(1s);
  auto pass = loop.spawn(runner->dormancy_pass());
  EXPECT_EQ(*started, 4);
  EXPECT_EQ(*running, 4);
  gate->set();
  loop.drain();
  EXPECT_TRUE(pass.done());
  EXPECT_EQ(*started, 6);
  EXPECT_EQ(*most, 4);
  loop.run(runner->shutdown_runners());
}

TEST(RunnerShutdown, RegistryDrainReportsTheShutdownBeforeTheTeardown) {
  LoopRunner r;
  auto busy = make_entry("busy", "A", false, r.loop.clock().now());
  busy.queue.push_back(cr::new_prompt_record("B", "b", nullptr));
  r.loop.run(insert_entry(*r.runner, std::move(busy)));
  r.loop.run(insert_entry(*r.runner, make_entry("warm", "prewarm-1", false, r.loop.clock().now())));
  r.loop.run(r.runner->shutdown_registry());
  r.loop.run(r.runner->shutdown_runners());
  auto failed = r.log.of("execution.failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["data"], json::parse(R"({"error":"Companion shut down before execution completed",
      "error_kind":"companion_shutdown","execution_id":"A"})"));
  EXPECT_EQ(failed[1]["data"]["execution_id"], "B");
  EXPECT_TRUE(r.loop.run(live_keys(*r.runner)).empty());
}

TEST(RunnerTerminalFrames, RacingTransportFailureAfterTurnCancelAndShutdownSendOneEach) {
  for (int round = 0; round < 10; ++round) {
    base::async::Runtime rt({.workers = 4, .blocking = 1});
    FrameLog log;
    auto runner = threaded_runner(rt, log);
    std::vector<cr::IdentityGeneration> generations;
    for (int i = 0; i < 6; ++i) {
      const std::string n = std::to_string(i);
      auto entry = make_entry("k" + n, "e" + n, false, std::chrono::steady_clock::now());
      entry.transport = std::make_shared<FakeTransport>(cr::TransportKind::OpenCodeServer);
      entry.queue.push_back(cr::new_prompt_record("q" + n, "x", json{{"execution_id", "q" + n}}));
      generations.push_back(entry.generation);
      rt.block_on(insert_entry(*runner, std::move(entry)));
    }
    auto done = std::make_shared<base::async::Event>();
    auto left = std::make_shared<std::atomic<int>>(1 + 6 * 4);
    auto finish = [](std::shared_ptr<std::atomic<int>> left, std::shared_ptr<base::async::Event> done,
                     asio::awaitable<void> work) -> asio::awaitable<void> {
      co_await std::move(work);
      if (--*left == 0) done->set();
    };
    auto refresh = [](std::shared_ptr<cr::CliRunner> runner, std::string key,
                      cr::IdentityGeneration g) -> asio::awaitable<void> {
      auto refreshing = runner->after_turn_refresh(key, g);
      co_await std::move(refreshing);
    };
    for (int i = 0; i < 6; ++i) {
      const std::string n = std::to_string(i);
      base::async::spawn(rt.executor(),
                         finish(left, done, runner->fail_execution("k" + n, generations[i], "e" + n, "Transport error: x",
                                                                   "transport_error")),
                         "test");
      base::async::spawn(rt.executor(), finish(left, done, refresh(runner, "k" + n, generations[i])), "test");
      base::async::spawn(rt.executor(), finish(left, done, runner->cancel_execution(json{{"execution_id", "q" + n}}, false)),
                         "test");
      base::async::spawn(rt.executor(), finish(left, done, runner->close_after_turn("k" + n, generations[i])), "test");
    }
    base::async::spawn(rt.executor(), finish(left, done, runner->shutdown_runners()), "test");
    rt.block_on(done->wait());
    rt.block_on(runner->shutdown_runners());
    std::map<std::string, int> terminal;
    for (const auto& f : log.of("execution.failed")) ++terminal[f["data"]["execution_id"].get<std::string>()];
    for (const auto& [id, count] : terminal) EXPECT_EQ(count, 1) << id << " round " << round;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(terminal.count("e" + std::to_string(i)), 1u) << "round " << round;
    EXPECT_TRUE(rt.block_on(live_keys(*runner)).empty());
  }
}

TEST(AgentLaunch, OnlyThePreparedEnvironmentWithoutAgentSockets) {
  ASSERT_NE(std::getenv("HOME"), nullptr);  // this program's own environment is not passed on
  base::process::Command cmd({"/usr/bin/env"});
  cmd.search_path = false;
  cr::apply_prepared_env(cmd, {{"PATH", "/usr/bin:/bin"}, {"SSH_AUTH_SOCK", "/tmp/prepared.sock"},
                               {"GPG_AGENT_INFO", "x"}, {"SSH_AGENT_PID", "1"}, {"KORVEL_API_KEY", "k"}});
  auto captured = base::process::run_and_capture(cmd);
  ASSERT_TRUE(captured.has_value()) << captured.error();
  EXPECT_NE(captured->out.find("PATH=/usr/bin:/bin\n"), std::string::npos);
  EXPECT_NE(captured->out.find("KORVEL_API_KEY=k\n"), std::string::npos);
  for (const char* absent : {"SSH_AUTH_SOCK", "GPG_AGENT_INFO", "SSH_AGENT_PID", "HOME="})
    EXPECT_EQ(captured->out.find(absent), std::string::npos) << absent;
}

TEST(AgentLaunch, AttachmentFailureFailsTheExecutionOnce) {
  LoopRunner r;
  auto ok = r.loop.run(r.runner->prepare_attachments(
      []() -> asio::awaitable<std::expected<json, std::string>> { co_return json("prompt"); }, "e1"));
  EXPECT_EQ(ok, json("prompt"));
  EXPECT_EQ(r.log.size(), 0u);
  auto failing = []() -> asio::awaitable<std::expected<json, std::string>> {
    co_return std::unexpected(std::string("Could not read a local image for the current account"));
  };
  EXPECT_EQ(r.loop.run(r.runner->prepare_attachments(failing, "e1")), std::nullopt);
  EXPECT_EQ(r.loop.run(r.runner->prepare_attachments(failing, "e1")), std::nullopt);
  auto failed = r.log.of("execution.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["data"], json::parse(R"({"error":"Could not read a local image for the current account",
      "error_kind":"attachment_error","execution_id":"e1"})"));
}

TEST(AgentStderr, BlankLinesSkippedAndSecretsMasked) {
  base::async::TestLoop loop;
  peers::LogCapture logs;
  base::process::Command cmd({"/bin/sh", "-c", "echo '  token sk-live-123 here' >&2; echo '   ' >&2; echo last >&2"});
  cmd.err = base::process::Stdio::Pipe;
  auto child = base::process::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  loop.run(cr::drain_agent_stderr(std::move(child->stderr_pipe()), "[cli stderr] ", {"sk-live-123"}));
  std::vector<std::string> lines;
  for (const auto& rec : logs.records())
    if (rec.target == cr::kRunnerTarget) lines.push_back(rec.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"[cli stderr]   token [redacted] here", "[cli stderr] last"}));
}

// A prompt's delivery report is known only once the agent has the prompt, and the agent may
// answer before it is known: the report's place is held, so that execution's later frames wait
// behind it while other executions' frames pass, and a dropped place lets them go.
TEST(RunnerOutbound, AHeldPlaceKeepsItsExecutionsFramesBehindIt) {
  LoopRunner r;
  auto frame = [](std::string type, std::string id) {
    return json{{"type", std::move(type)}, {"data", json{{"execution_id", std::move(id)}}}};
  };
  auto sent = [&] {
    std::vector<std::string> out;
    for (const auto& f : r.log.all()) out.push_back(f["type"].get<std::string>() + ":" + f["data"]["execution_id"].get<std::string>());
    return out;
  };
  cr::OutboundSlot report = r.runner->reserve_outbound("e1");
  cr::OutboundSlot other = r.runner->reserve_outbound("e2");
  r.loop.run(r.runner->send(frame("execution.completed", "e1")));
  r.loop.run(r.runner->send(frame("execution.status", "e3")));
  EXPECT_EQ(sent(), (std::vector<std::string>{"execution.status:e3"}));

  report.fill(frame("execution.prompt_delivered", "e1"));
  r.loop.run(r.runner->flush());
  EXPECT_EQ(sent(), (std::vector<std::string>{"execution.status:e3", "execution.prompt_delivered:e1",
                                              "execution.completed:e1"}));

  r.loop.run(r.runner->send(frame("execution.failed", "e2")));
  { cr::OutboundSlot gone = std::move(other); }  // destroyed unfilled: dropped
  report.fill(frame("execution.prompt_delivered", "e1"));  // a second fill of a used place is ignored
  r.loop.run(r.runner->flush());
  EXPECT_EQ(sent(), (std::vector<std::string>{"execution.status:e3", "execution.prompt_delivered:e1",
                                              "execution.completed:e1", "execution.failed:e2"}));
}

}  // namespace
