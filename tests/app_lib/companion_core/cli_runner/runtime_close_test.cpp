// Closing runtimes: the claim and the run of a close with its teardown order, the warm-up discard
// and the idle reclaim, cancel and pause with their follow-ups, shared-turn cancellation, and the
// idle maintenance's compaction and retirement on the manual clock.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "base/process/process.hpp"
#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "base/process/pipe.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/claude_tool_use_owners.hpp"
#include "app_lib/companion_core/cli_runner/close_coordinator.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "app_lib/companion_core/cli_runner/compaction_report.hpp"
#include "app_lib/companion_core/cli_runner/idle_maintenance.hpp"
#include "app_lib/companion_core/cli_runner/idle_reclaim.hpp"
#include "app_lib/companion_core/cli_runner/pause.hpp"
#include "app_lib/companion_core/cli_runner/native_worker_snapshot.hpp"
#include "app_lib/companion_core/cli_runner/prompt_delivery.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/subagents.hpp"
#include "app_lib/companion_core/cli_runner/steering.hpp"
#include "peers/frame_recorder.hpp"
#include "peers/log_capture.hpp"
#include "peers/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace cc = app_lib::companion_core::cli_runner::close_coordinator;
namespace im = app_lib::companion_core::cli_runner::idle_maintenance;
namespace report = app_lib::companion_core::cli_runner::compaction_report;
namespace codex = app_lib::companion_core::cli_runner::codex_transport;
namespace st = app_lib::companion_core::cli_runner::server_transport;
namespace nl = app_lib::companion_core::cli_runner::native_liveness;

// Records what the teardown did to the runtime, in order.
struct Steps {
  std::vector<std::string> done;
};

class RecordingTransport : public cr::RuntimeTransport {
 public:
  RecordingTransport(cr::TransportKind kind, std::shared_ptr<Steps> steps) : kind_(kind), steps_(std::move(steps)) {}
  cr::TransportKind kind() const override { return kind_; }
  void interrupt() override { steps_->done.push_back("interrupt"); }
  asio::awaitable<std::expected<void, std::string>> deliver_turn(json content) override {
    steps_->done.push_back("deliver:" + content.dump());
    co_return std::expected<void, std::string>{};
  }

 private:
  cr::TransportKind kind_;
  std::shared_ptr<Steps> steps_;
};

cr::QueuedTurn turn(std::optional<std::string> id, bool with_start = true) {
  cr::QueuedTurn t;
  t.execution_id = id;
  t.agent_prompt = "prompt of " + id.value_or("none");
  if (with_start) t.start_payload = json{{"adapter_type", "claude_cli"}, {"execution_id", id.value_or("")}};
  return t;
}

struct Rig {
  base::async::TestLoop loop;
  peers::FrameRecorder log;
  std::shared_ptr<Steps> steps = std::make_shared<Steps>();
  std::vector<std::pair<std::string, std::string>> purged;
  std::shared_ptr<cr::CliRunner> runner;

  Rig() {
    cr::CliRunnerOptions options;
    options.send = log.sink();
    options.clock = &loop.clock();
    options.executor = loop.executor();
    options.purge_storage = [this](std::string adapter, base::text::Uuid key) -> asio::awaitable<void> {
      purged.emplace_back(std::move(adapter), key.canonical());
      co_return;
    };
    runner = cr::CliRunner::create(std::move(options));
  }
  ~Rig() { loop.run(runner->shutdown_runners()); }

  cr::RuntimeEntry entry(std::string key, std::string execution, bool idle,
                         cr::TransportKind kind = cr::TransportKind::ClaudeStream) {
    cr::RuntimeEntry e;
    e.key = key;
    e.execution_id = execution;
    e.launch_execution_id = execution;
    e.cli_session_id = "cli-" + key;
    e.agent_key = "agent";
    e.project_id = "project";
    e.idle = idle;
    e.set_generation(cr::IdentityGeneration::random());
    e.created = e.last_activity = e.turn_started = loop.clock().now();
    e.transport = std::make_shared<RecordingTransport>(kind, steps);
    auto s = steps;
    e.release_storage = [s, key]() -> asio::awaitable<void> {
      s->done.push_back("release:" + key);
      co_return;
    };
    return e;
  }

  cr::IdentityGeneration insert(cr::RuntimeEntry e) {
    const auto generation = e.generation;
    loop.run([](cr::CliRunner& r, cr::RuntimeEntry entry) -> asio::awaitable<void> {
      auto locking = r.runtime_registry().lock();
      auto table = co_await std::move(locking);
      std::string key = entry.key;
      table->entries.emplace(std::move(key), std::move(entry));
    }(*runner, std::move(e)));
    return generation;
  }

  // A copy of the live entry under `key`, if any.
  std::optional<cr::RuntimeEntry> live(const std::string& key) {
    auto table = loop.run(runner->runtime_registry().lock());
    auto it = table->entries.find(key);
    if (it == table->entries.end()) return std::nullopt;
    cr::RuntimeEntry copy;
    copy.execution_id = it->second.execution_id;
    copy.close = it->second.close;
    copy.stop_after_release = it->second.stop_after_release;
    copy.metadata = it->second.metadata;
    copy.idle = it->second.idle;
    copy.queue = it->second.queue;
    return copy;
  }

  std::vector<json> parked() {
    auto queue = loop.run(runner->parked_starts().lock());
    return {queue->begin(), queue->end()};
  }

  std::vector<std::string> failed_ids(std::string_view error = {}) {
    std::vector<std::string> out;
    for (const auto& f : log.of_type("execution.failed"))
      if (error.empty() || f["data"]["error"] == error) out.push_back(f["data"]["execution_id"]);
    return out;
  }
};

// --- the close coordinator ---

TEST(CloseCoordinator, OneClaimPerEntryAndOnlyForItsRegistration) {
  Rig rig;
  const auto generation = rig.insert(rig.entry("k", "e1", true));
  auto first = rig.loop.run(cc::claim_close(rig.runner->runtime_registry(), "k", cr::SessionCloseReason::Cancel, generation));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason, cr::SessionCloseReason::Cancel);
  EXPECT_TRUE(base::text::is_uuid(first->id));
  EXPECT_FALSE(rig.loop.run(cc::claim_close(rig.runner->runtime_registry(), "k", cr::SessionCloseReason::ProcessExit,
                                            std::nullopt)));
  rig.insert(rig.entry("k2", "e2", true));
  EXPECT_FALSE(rig.loop.run(cc::claim_close(rig.runner->runtime_registry(), "k2", cr::SessionCloseReason::Cancel,
                                            cr::IdentityGeneration{7, 7})));
  EXPECT_FALSE(rig.loop.run(cc::claim_close(rig.runner->runtime_registry(), "absent", cr::SessionCloseReason::Cancel,
                                            std::nullopt)));
  // A ticket that no longer stands (the claim was released and claimed again) runs nothing.
  {
    auto table = rig.loop.run(rig.runner->runtime_registry().lock());
    table->entries.at("k").close.reset();
  }
  auto second = rig.loop.run(cc::claim_close(rig.runner->runtime_registry(), "k", cr::SessionCloseReason::Cancel, generation));
  ASSERT_TRUE(second);
  EXPECT_FALSE(rig.loop.run(rig.runner->run_claimed_close("k", *first)));
  EXPECT_EQ(rig.live("k")->close, second);
}

TEST(CloseCoordinator, TeardownFailsEachQueuedIdOnceThenInterruptsAndReleasesKeepingTheSlotMeanwhile) {
  Rig rig;
  auto e = rig.entry("k", "e1", true);
  e.runtime_session_id = "rs-1";
  e.queue = {turn("A"), turn(""), turn("B"), turn("A"), turn(std::nullopt)};
  // While the runtime is torn down its slot and session identity stay reserved under the close.
  std::vector<std::string> reserved;
  auto runner = rig.runner;
  e.release_storage = [runner, &reserved, steps = rig.steps]() -> asio::awaitable<void> {
    steps->done.push_back("release");
    auto table = runner->runtime_registry().try_lock();
    if (table && (*table)->reservations.contains("k")) reserved.push_back((*table)->reservations.at("k").reservation_id);
    if (table && (*table)->reserved_sessions.contains("rs-1")) reserved.push_back("session");
    co_return;
  };
  const auto generation = rig.insert(std::move(e));
  auto ticket = rig.loop.run(cc::claim_close(rig.runner->runtime_registry(), "k", cr::SessionCloseReason::RuntimeStop,
                                             generation));
  ASSERT_TRUE(ticket);
  EXPECT_TRUE(rig.loop.run(rig.runner->run_claimed_close("k", *ticket)));
  EXPECT_EQ(rig.failed_ids(cr::kQueuedTurnEnded), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(rig.log.of_type("execution.failed").size(), 2u);
  EXPECT_EQ(rig.steps->done, (std::vector<std::string>{"interrupt", "release"}));
  EXPECT_EQ(reserved, (std::vector<std::string>{ticket->id, "session"}));
  auto table = rig.loop.run(rig.runner->runtime_registry().lock());
  EXPECT_TRUE(table->entries.empty());
  EXPECT_TRUE(table->reservations.empty());
  EXPECT_TRUE(table->reserved_sessions.empty());
}

TEST(CloseCoordinator, AShuttingDownRunnerLeavesTheClaimForItsOwnTeardown) {
  Rig rig;
  const auto generation = rig.insert(rig.entry("k", "e1", true));
  auto ticket = rig.loop.run(cc::claim_close(rig.runner->runtime_registry(), "k", cr::SessionCloseReason::Cancel, generation));
  rig.runner->runtime_registry().lifecycle().mark_shutting_down();
  EXPECT_FALSE(rig.loop.run(rig.runner->run_claimed_close("k", *ticket)));
  EXPECT_EQ(rig.live("k")->close, ticket);
  EXPECT_TRUE(rig.steps->done.empty());
}

TEST(CloseCoordinator, OnlyTheStillClaimedReRunReportsTheAgentIdle) {
  Rig rig;
  const auto generation = rig.insert(rig.entry("k", "e1", true));
  auto ticket = rig.loop.run(cc::claim_close(rig.runner->runtime_registry(), "k", cr::SessionCloseReason::Checkpoint, generation));
  EXPECT_TRUE(rig.loop.run(cc::run_close_if_still_claimed(rig.runner, "k", *ticket)));
  EXPECT_EQ(rig.log.of_type("runtime.state").at(0).dump(),
            R"({"data":{"agent_key":"agent","project_id":"project","state":"idle"},"type":"runtime.state"})");
  EXPECT_FALSE(rig.loop.run(cc::run_close_if_still_claimed(rig.runner, "k", *ticket)));
  const auto other = rig.insert(rig.entry("k2", "e2", true));
  auto plain = rig.loop.run(cc::claim_close(rig.runner->runtime_registry(), "k2", cr::SessionCloseReason::Cancel, other));
  EXPECT_TRUE(rig.loop.run(rig.runner->run_claimed_close("k2", *plain)));
  EXPECT_EQ(rig.log.of_type("runtime.state").size(), 1u);
}

TEST(CloseCoordinator, PurgeOnlyForACanonicalStorageKeyAndAValidAdapterType) {
  struct Case {
    json context;
    json metadata;
    bool purge;
  };
  const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  for (const auto& c : std::vector<Case>{
           {{{"runtime_storage_key", upper}, {"adapter_type", "codex_cli"}}, json::object(), true},
           {{{"runtime_storage_key", "67e5504410b1426f9247bb680e5fe0c8"}, {"adapter_type", "codex_cli"}}, json::object(), false},
           {{{"runtime_storage_key", "{67e55044-10b1-426f-9247-bb680e5fe0c8}"}, {"adapter_type", "codex_cli"}}, json::object(), false},
           {{{"runtime_storage_key", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}, {"adapter_type", "codex_cli"}}, json::object(), false},
           {{{"runtime_storage_key", upper}, {"adapter_type", "Codex"}}, json::object(), false},
           {{{"runtime_storage_key", upper}, {"adapter_type", "codex-cli"}}, json::object(), false},
           {{{"runtime_storage_key", upper}, {"adapter_type", "1codex"}}, json::object(), false},
           {{{"runtime_storage_key", upper}, {"adapter_type", ""}}, json::object(), false},
           {{{"runtime_storage_key", upper}, {"adapter_type", std::string(65, 'a')}}, json::object(), false},
           {{{"runtime_storage_key", upper}, {"adapter_type", "codex_cli"}}, {{"prewarm_resume", true}}, false},
       }) {
    SCOPED_TRACE(c.context.dump() + c.metadata.dump());
    cr::RuntimeEntry e;
    e.metadata = c.metadata;
    e.prepared.emplace();
    e.prepared->context = c.context;
    auto target = cc::purge_target(e);
    ASSERT_EQ(target.has_value(), c.purge);
    if (target) {
      EXPECT_EQ(target->first, "codex_cli");
      EXPECT_EQ(target->second.canonical(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    }
  }
}


// A runtime of each kind whose agent ignores every request to stop its turn still ends with its
// close, on the multi-threaded runtime; the native workers its transport knows are reported ended
// first (a Claude Code runtime's own reader reports its workers, so its close reports none).
TEST(CloseCoordinator, AChildThatIgnoresItsInterruptStillEndsForEachKind) {
  base::async::Runtime rt({.workers = 2, .blocking = 1});
  struct Kind {
    std::string name;
    std::string provider;  // of the worker the close reports; empty: none
  };
  for (const auto& kind : std::vector<Kind>{{"claude", ""}, {"codex", "codex"}, {"opencode", "opencode"}}) {
    SCOPED_TRACE(kind.name);
    peers::FrameRecorder log;
    cr::CliRunnerOptions options;
    options.send = log.sink();
    options.executor = rt.executor();
    auto runner = cr::CliRunner::create(std::move(options));
    base::process::Command cmd({"/bin/sh", "-c", "trap '' INT TERM HUP; echo ready; while :; do sleep 1; done"});
    cmd.out = base::process::Stdio::Pipe;
    auto spawned = base::process::spawn(cmd);
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    auto child = std::make_shared<cr::AgentChild>(std::move(*spawned));
    auto out = child->take_stdout();
    ASSERT_TRUE(rt.block_on(out->read_line()).has_value());
    const pid_t pid = child->pid();

    cr::RuntimeEntry e;
    e.key = "k";
    e.execution_id = "E";
    e.cli_session_id = "cli-k";
    e.idle = false;
    e.set_generation(cr::IdentityGeneration::random());
    e.child = std::move(child);
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    if (kind.name == "claude") {
      e.transport = std::make_shared<RecordingTransport>(cr::TransportKind::ClaudeStream, std::make_shared<Steps>());
      cr::active_native_workers::store(
          e.generation, {{"agent-1", "cli-k", "E", std::nullopt, "toolu_1", "claude", "provider_tool_use"}});
    } else if (kind.name == "codex") {
      auto shared = std::make_shared<codex::CodexShared>();
      shared->thread_id = "root";
      shared->writer = codex::WriterQueue(base::async::make_unbounded_channel<json>(rt.executor()));
      shared->native_children =
          std::make_shared<codex::native_children::NativeChildRegistry>("root", shared->events, base::async::real_clock());
      shared->native_children->children["thr-1"].parent_native_id = "root";
      shared->native_children->children["thr-1"].active_turn_id = "turn-1";
      shared->native_children->identity_table["thr-1"] = "E";
      e.transport = std::make_shared<codex::CodexTransport>(std::move(shared), false);
    } else {
      auto handle = std::make_shared<st::OpenCodeNativeHandle>(st::ServerAccess{"http://127.0.0.1:9", ""}, "ses_root");
      auto& tree = *handle->core()->tree;
      tree.child_states["ses_child"] = {"running", "msg_1"};
      tree.child_parents["ses_child"] = "ses_root";
      tree.child_parent_executions["ses_child"] = "E";
      cancel_flag = std::shared_ptr<std::atomic<bool>>(handle->core(), &handle->core()->cancel);
      e.transport = std::move(handle);
    }
    const auto generation = e.generation;
    rt.block_on([](std::shared_ptr<cr::CliRunner> r, cr::RuntimeEntry entry) -> asio::awaitable<void> {
      auto locking = r->runtime_registry().lock();
      auto table = co_await std::move(locking);
      table->entries.emplace("k", std::move(entry));
    }(runner, std::move(e)));
    auto ticket =
        rt.block_on(cc::claim_close(runner->runtime_registry(), "k", cr::SessionCloseReason::Cancel, generation));
    ASSERT_TRUE(ticket);
    EXPECT_TRUE(rt.block_on(runner->run_claimed_close("k", *ticket)));
    EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
    if (cancel_flag) EXPECT_TRUE(cancel_flag->load());
    auto failed = log.of_type("execution.failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["data"]["error_kind"], "cancelled");
    auto reported = log.of_type("stream.event");
    if (kind.provider.empty()) {
      EXPECT_TRUE(reported.empty());
    } else {
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0]["data"]["execution_id"], "E");
      EXPECT_EQ(reported[0]["data"]["event"]["provider"], kind.provider);
      EXPECT_EQ(reported[0]["data"]["event"]["status"], "stopped");
      EXPECT_EQ(reported[0]["data"]["event"]["interruption"], "parent_session_ended");
    }
    cr::active_native_workers::remove(generation);
    rt.block_on(runner->shutdown_runners());
  }
}

// --- warm-up discard and idle reclaim ---

TEST(IdleReclaim, DiscardClosesOnlyAWarmUpAndPurgesItsStorage) {
  Rig rig;
  auto warm = rig.entry("k", "prewarm-1", true);
  warm.cli_session_id = "ses-warm";
  warm.prepared.emplace();
  warm.prepared->context = json{{"runtime_storage_key", "67e55044-10b1-426f-9247-bb680e5fe0c8"}, {"adapter_type", "claude_cli"}};
  rig.insert(std::move(warm));
  auto busy = rig.entry("k2", "e2", true);
  busy.cli_session_id = "ses-busy";
  rig.insert(std::move(busy));
  peers::LogCapture logs;
  rig.loop.run(rig.runner->discard_prewarm_session("ses-busy"));
  rig.loop.run(rig.runner->discard_prewarm_session(""));
  EXPECT_EQ(logs.count("Discarded prewarm session"), 0);
  rig.loop.run(rig.runner->discard_prewarm_session("ses-warm"));
  EXPECT_EQ(logs.count("Discarded prewarm session ses-warm"), 1);
  EXPECT_FALSE(rig.live("k"));
  EXPECT_TRUE(rig.live("k2"));
  EXPECT_EQ(rig.purged, (std::vector<std::pair<std::string, std::string>>{
                            {"claude_cli", "67e55044-10b1-426f-9247-bb680e5fe0c8"}}));
}

TEST(IdleReclaim, PicksAWarmUpFirstThenTheLongestIdleAndNeverOneWithActiveSubAgents) {
  struct Runtime {
    std::string key;
    std::string execution;
    std::chrono::seconds active_at;
    json metadata;
  };
  struct Case {
    std::string name;
    std::vector<Runtime> runtimes;
    bool prewarm_only;
    std::string closed;  // empty: none
  };
  for (const auto& c : std::vector<Case>{
           {"warm-up first", {{"a", "e1", 1s, {}}, {"b", "e2", 2s, {}}, {"w", "prewarm-1", 9s, {}}}, false, "w"},
           {"earliest activity", {{"a", "e1", 5s, {}}, {"b", "e2", 2s, {}}}, false, "b"},
           {"warm-ups only", {{"a", "e1", 1s, {}}}, true, ""},
           {"active sub-agents", {{"a", "e1", 1s, {{"_native_subagents_active", 2}}}, {"b", "e2", 5s, {}}}, false, "b"},
           {"zero or false sub-agents", {{"a", "e1", 1s, {{"_native_subagents_active", false}}}, {"b", "e2", 5s, {{"_native_subagents_active", 0}}}}, false, "a"},
       }) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto start = rig.loop.clock().now();
    for (const auto& r : c.runtimes) {
      auto e = rig.entry(r.key, r.execution, true);
      e.last_activity = start + r.active_at;
      if (!r.metadata.is_null()) e.metadata = r.metadata;
      rig.insert(std::move(e));
    }
    const bool closed = rig.loop.run(rig.runner->reclaim_idle_session(c.prewarm_only));
    EXPECT_EQ(closed, !c.closed.empty());
    for (const auto& r : c.runtimes) EXPECT_EQ(rig.live(r.key).has_value(), r.key != c.closed) << r.key;
  }
}

// Whoever ends a warm-up nobody will resume (a reclaim, the watchdog's expiry), its storage goes
// with it; the reclaim of an ordinary runtime keeps its storage.
TEST(IdleReclaim, WarmUpsEndedByReclaimOrExpiryArePurgedOrdinaryRuntimesAreNot) {
  struct Case {
    std::string path;
    std::string execution;
    bool purged;
  };
  for (const auto& c : std::vector<Case>{{"reclaim", "prewarm-1", true}, {"reclaim", "e1", false},
                                         {"expiry", "prewarm-1", true}}) {
    SCOPED_TRACE(c.path + " " + c.execution);
    Rig rig;
    auto e = rig.entry("k", c.execution, true);
    e.prepared.emplace();
    e.prepared->context = json{{"runtime_storage_key", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
                               {"adapter_type", "opencode_cli"}};
    if (c.path == "expiry") e.last_activity = rig.loop.clock().now() - 301s;
    rig.insert(std::move(e));
    if (c.path == "reclaim") {
      EXPECT_TRUE(rig.loop.run(rig.runner->reclaim_idle_session(false)));
    } else {
      rig.loop.run(rig.runner->watchdog_pass());
    }
    EXPECT_FALSE(rig.live("k"));
    EXPECT_EQ(rig.steps->done.back(), "release:k");
    EXPECT_EQ(rig.purged.size(), c.purged ? 1u : 0u);
  }
}

// --- native workers ---

// Which workers count as live for each kind, and the keepalive that lists them all once.
TEST(NativeWorkers, EachKindsLiveWorkersAndTheKeepaliveThatListsThem) {
  Rig rig;
  // OpenCode: only a running child whose parent and execution are recorded.
  auto opencode = std::make_shared<st::OpenCodeNativeHandle>(st::ServerAccess{"http://127.0.0.1:9", ""}, "ses_root");
  {
    auto& tree = *opencode->core()->tree;
    tree.child_states = {{"ses_run", {"running", "msg_1"}},   {"ses_paused", {"paused", std::nullopt}},
                         {"ses_done", {"completed", std::nullopt}}, {"ses_orphan", {"running", std::nullopt}},
                         {"ses_unsent", {"running", std::nullopt}}};
    for (const auto* id : {"ses_run", "ses_paused", "ses_done", "ses_unsent"}) tree.child_parents[id] = "ses_root";
    for (const auto* id : {"ses_run", "ses_paused", "ses_done", "ses_orphan"}) tree.child_parent_executions[id] = "E1";
  }
  EXPECT_EQ(nl::transport_workers(opencode.get()),
            (std::vector<nl::WorkerRecord>{
                {"ses_run", "ses_root", "E1", "msg_1", std::nullopt, "opencode", "provider_message"}}));
  // Codex: only a live child thread whose execution is recorded.
  auto shared = std::make_shared<codex::CodexShared>();
  shared->thread_id = "root";
  shared->writer = codex::WriterQueue(base::async::make_unbounded_channel<json>(rig.loop.executor()));
  shared->native_children =
      std::make_shared<codex::native_children::NativeChildRegistry>("root", shared->events, rig.loop.clock());
  {
    auto& children = shared->native_children->children;
    children["thr_live"].parent_native_id = "root";
    children["thr_live"].active_turn_id = "turn-1";
    children["thr_idle"].parent_native_id = "root";
    children["thr_idle"].status = "idle";
    children["thr_unknown"].parent_native_id = "root";
    shared->native_children->identity_table = {{"thr_live", "E2"}, {"thr_idle", "E2"}};
  }
  auto codex_transport = std::make_shared<codex::CodexTransport>(shared, false);
  EXPECT_EQ(nl::transport_workers(codex_transport.get()),
            (std::vector<nl::WorkerRecord>{{"thr_live", "root", "E2", "turn-1", std::nullopt, "codex", "provider_turn"}}));
  // Claude Code: its transport knows none; the runtime view adds the workers recorded for it.
  const nl::WorkerRecord a{"agent-a", "ses-c", "E3", std::nullopt, "toolu_a", "claude", "provider_tool_use"};
  const nl::WorkerRecord b{"agent-b", "ses-c", "E3", std::nullopt, "toolu_b", "claude", "provider_tool_use"};
  auto claude = rig.entry("a-claude", "E3", true);
  cr::active_native_workers::store(claude.generation, {a, b});
  EXPECT_TRUE(nl::transport_workers(claude.transport.get()).empty());
  EXPECT_EQ(nl::snapshot_runtime_workers(claude.generation, claude.transport.get()), (std::vector<nl::WorkerRecord>{a, b}));
  EXPECT_TRUE(nl::snapshot_runtime_workers(cr::IdentityGeneration::random(), claude.transport.get()).empty());

  const auto claude_generation = claude.generation;
  rig.insert(std::move(claude));
  auto codex_entry = rig.entry("b-codex", "E2", true);
  codex_entry.transport = codex_transport;
  codex_entry.native_subagents = {{"codex", "thr_live"}, {"codex", "thr_listed"}};
  rig.insert(std::move(codex_entry));
  auto opencode_entry = rig.entry("c-opencode", "E1", true);
  opencode_entry.transport = opencode;
  rig.insert(std::move(opencode_entry));
  rig.loop.run(rig.runner->keepalive_pass());
  auto keepalives = rig.log.of_type("runtime.keepalive");
  ASSERT_EQ(keepalives.size(), 1u);
  EXPECT_EQ(keepalives[0]["data"]["native_children"],
            json::parse(R"([{"native_id":"agent-a","provider":"claude"},{"native_id":"agent-b","provider":"claude"},
                            {"native_id":"thr_live","provider":"codex"},{"native_id":"thr_listed","provider":"codex"},
                            {"native_id":"ses_run","provider":"opencode"}])"));
  cr::active_native_workers::remove(claude_generation);
}

// --- cancel, pause and shared turns ---

TEST(CancelPause, PauseClosesTheRuntimeAndRestartsEachQueuedFollowUpOnce) {
  Rig rig;
  auto e = rig.entry("k", "E", false);
  e.queue = {turn("A"), turn("B"), turn("A"), turn(std::nullopt), turn("C", false)};
  rig.insert(std::move(e));
  {
    auto queue = rig.loop.run(rig.runner->parked_starts().lock());
    queue->push_back(json{{"execution_id", "X"}});
  }
  peers::LogCapture logs;
  rig.loop.run(rig.runner->cancel_execution(json{{"execution_id", "E"}}, true));
  EXPECT_FALSE(rig.live("k"));
  EXPECT_EQ(logs.count("Execution E paused; restarting 2 queued follow-up(s)"), 1);
  auto parked = rig.parked();
  ASSERT_EQ(parked.size(), 3u);
  EXPECT_EQ(parked[1]["execution_id"], "A");
  EXPECT_EQ(parked[1]["resume"], true);
  EXPECT_EQ(parked[1]["agent_prompt"], "prompt of A");
  EXPECT_EQ(parked[2]["execution_id"], "B");
  EXPECT_TRUE(rig.failed_ids(cr::kQueuedTurnEnded).empty());
}

TEST(CancelPause, PauseWaitsForACheckpointClaimAndLeavesOtherClaimsAlone) {
  for (auto [held, waits] : std::vector<std::pair<cr::SessionCloseReason, bool>>{
           {cr::SessionCloseReason::Checkpoint, true},
           {cr::SessionCloseReason::Dormancy, true},
           {cr::SessionCloseReason::ExecutionTimeout, false}}) {
    SCOPED_TRACE(std::string(cr::close_reason_name(held)));
    Rig rig;
    auto e = rig.entry("k", "E", false);
    e.close = cr::CloseTicket{"held", held};
    e.queue = {turn("A")};
    rig.insert(std::move(e));
    peers::LogCapture logs;
    rig.loop.run(rig.runner->cancel_execution(json{{"execution_id", "E"}}, true));
    auto live = rig.live("k");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->stop_after_release, waits);
    EXPECT_EQ(live->queue.size(), 1u);
    EXPECT_EQ(logs.count("Runtime k pause of E; waits for its checkpoint claim and closes when it releases"), waits ? 1 : 0);
    // Its claim's own close runs later: nothing else was claimed meanwhile.
    auto table = rig.loop.run(rig.runner->runtime_registry().lock());
    table->entries.at("k").close.reset();
  }
}

TEST(CancelPause, APauseThatCannotCloseFailsTheFollowUpsItTookOut) {
  Rig rig;
  auto e = rig.entry("k", "E", false);
  e.queue = {turn("A"), turn("B")};
  const auto generation = rig.insert(std::move(e));
  rig.runner->runtime_registry().lifecycle().mark_shutting_down();
  rig.loop.run(cr::pause::pause_runtime(rig.runner, "k", generation, "E"));
  EXPECT_EQ(rig.failed_ids(cr::kQueuedTurnEnded), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(rig.parked().empty());
}

TEST(CancelPause, CancelEndsTheSharedTurnOnceForEachSteeredFollowUpAndNothingWithoutThem) {
  Rig rig;
  rig.insert(rig.entry("k", "E", false));
  rig.runner->steered_into().record("F1", "E");
  rig.runner->steered_into().record("F2", "E");
  rig.runner->steered_into().record("G", "other");
  rig.loop.run(rig.runner->fail_execution_once("F1", "earlier", "session_error"));
  peers::LogCapture logs;
  rig.loop.run(rig.runner->cancel_execution(json{{"execution_id", "E"}}, false));
  EXPECT_EQ(rig.failed_ids(cr::steering::kSharedTurnCancelled), (std::vector<std::string>{"F2", "E"}));
  EXPECT_EQ(rig.failed_ids().size(), 3u);  // F1's earlier frame, F2, E
  EXPECT_EQ(logs.count("Execution E cancelled"), 1);
  EXPECT_FALSE(rig.live("k"));
  EXPECT_TRUE(rig.runner->steered_into().lookup("G"));
  // Nothing steered: no frame at all.
  const auto before = rig.log.size();
  rig.loop.run(cr::steering::cancel_shared_turn(*rig.runner, "E"));
  EXPECT_EQ(rig.log.size(), before);
}

TEST(CancelPause, CursorControlAndPresentationsEndForTheMessagesExecution) {
  std::vector<std::string> forgotten, cancelled;
  base::async::TestLoop loop;
  peers::FrameRecorder log;
  cr::CliRunnerOptions options;
  options.send = log.sink();
  options.clock = &loop.clock();
  options.executor = loop.executor();
  options.forget_cursor_control = [&](const std::string& id) { forgotten.push_back(id); };
  options.cancel_presentations = [&](std::string id) -> asio::awaitable<void> {
    cancelled.push_back(std::move(id));
    co_return;
  };
  auto runner = cr::CliRunner::create(std::move(options));
  loop.run(runner->cancel_execution(json{{"execution_id", "nowhere"}}, false));
  loop.run(runner->cancel_execution(json{{"execution_id", 5}}, true));
  EXPECT_EQ(forgotten, std::vector<std::string>{"nowhere"});
  EXPECT_EQ(cancelled, std::vector<std::string>{"nowhere"});
  loop.run(runner->shutdown_runners());
}

// --- compaction reports ---

TEST(CompactionReport, EachNativeCompactionCountsOnceUnlessAnIdleOneRuns) {
  report::ReportSlot slot;
  json meta = json::object();
  auto frame = report::native_compaction_frame(slot, meta, "E", "S", "t1");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->dump(),
            R"({"data":{"cli_session_id":"S","execution_id":"E","source":"native"},"type":"runtime.context_compacted"})");
  EXPECT_FALSE(report::native_compaction_frame(slot, meta, "E", "S", "t1"));
  EXPECT_EQ(meta["compaction_count"], 1);
  EXPECT_TRUE(report::native_compaction_frame(slot, meta, "E", "S", std::nullopt));  // clears the slot
  EXPECT_TRUE(report::native_compaction_frame(slot, meta, "E", "S", "t1"));
  EXPECT_EQ(meta["compaction_count"], 3);
  EXPECT_FALSE(report::native_compaction_frame(slot, meta, "prewarm-1", "S", "t2"));
  EXPECT_EQ(meta["compaction_count"], 4);
  EXPECT_EQ(meta["_korvel_auto_compaction_compacted"], true);
  meta["_korvel_auto_compaction_running"] = true;
  EXPECT_FALSE(report::native_compaction_frame(slot, meta, "E", "S", "t3"));
  EXPECT_EQ(meta["compaction_count"], 4);
  json big{{"compaction_count", std::numeric_limits<std::uint64_t>::max()}};
  report::mark_compacted(big);
  EXPECT_EQ(big["compaction_count"], std::numeric_limits<std::uint64_t>::max());
}

// --- idle maintenance ---

json due() { return json{{"_korvel_auto_compaction_pending", true}}; }

TEST(IdleMaintenance, ARuntimeThatCannotCompactIsRetiredAfterTheWait) {
  struct Case {
    std::string name;
    cr::TransportKind kind;
    json metadata;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {"claude without compact", cr::TransportKind::ClaudeStream, due(), "cannot_compact"},
           {"compacted twice", cr::TransportKind::OpenCodeServer, [] { auto m = due(); m["compaction_count"] = 2; return m; }(),
            "compaction_limit"},
       }) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto e = rig.entry("k", "E", true, c.kind);
    e.metadata = c.metadata;
    const auto generation = rig.insert(std::move(e));
    rig.loop.run(im::note_turn_for_idle_maintenance(rig.runner, "k", generation));
    EXPECT_EQ(rig.live("k")->metadata["_korvel_auto_compaction_scheduled"], true);
    rig.loop.advance(59s);
    EXPECT_TRUE(rig.live("k"));
    rig.loop.advance(1s);
    EXPECT_FALSE(rig.live("k"));
    auto retired = rig.log.of_type("runtime.context_retired");
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0]["data"], (json{{"cli_session_id", "cli-k"}, {"execution_id", "E"}, {"reason", c.reason}}));
  }
}

TEST(IdleMaintenance, AFollowUpDuringTheWaitCancelsTheScheduleAndAStaleTaskChangesNothing) {
  Rig rig;
  auto e = rig.entry("k", "E", true);
  e.metadata = due();
  const auto generation = rig.insert(std::move(e));
  rig.loop.run(im::note_turn_for_idle_maintenance(rig.runner, "k", generation));
  rig.loop.run(im::note_turn_for_idle_maintenance(rig.runner, "k", generation));  // one task per schedule
  {
    auto table = rig.loop.run(rig.runner->runtime_registry().lock());
    table->entries.at("k").idle = false;
  }
  rig.loop.advance(60s);
  auto live = rig.live("k");
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->metadata.contains("_korvel_auto_compaction_scheduled"));
  EXPECT_EQ(live->metadata["_korvel_auto_compaction_timer"], nullptr);
  EXPECT_EQ(live->metadata["_korvel_auto_compaction_pending"], true);
  EXPECT_EQ(rig.log.size(), 0u);
}

TEST(IdleMaintenance, ClaudeCompactsThroughItsInputAndTheSuccessIsReported) {
  Rig rig;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto input = std::make_shared<app_lib::companion_core::cli_runner::prompt_delivery::ClaudeStdin>(
      std::make_shared<base::process::PipeWriter>(fds[1]));
  auto e = rig.entry("k", "E", true);
  e.transport = std::make_shared<app_lib::companion_core::cli_runner::prompt_delivery::ClaudeSession>(input);
  e.metadata = due();
  e.metadata["_korvel_claude_compact_capable"] = true;
  const auto generation = rig.insert(std::move(e));
  rig.loop.run(im::note_turn_for_idle_maintenance(rig.runner, "k", generation));
  rig.loop.advance(60s);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string written;
  char buf[4096];
  peers::wait_until([&] {
    rig.loop.drain();
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) written.append(buf, static_cast<std::size_t>(n));
    return written.find('\n') != std::string::npos;
  }, "the compact message's line");
  ASSERT_FALSE(written.empty());
  auto line = json::parse(written);
  EXPECT_EQ(line["message"]["content"], im::kClaudeCompactMessage);
  EXPECT_EQ(rig.log.of_type("runtime.context_compacting").at(0)["data"]["timeout_seconds"], 60);
  EXPECT_FALSE(rig.live("k")->idle);
  rig.loop.advance(30s);  // still within its time
  rig.loop.run(im::finish_idle_compaction(rig.runner, "k", generation, std::nullopt));
  auto live = rig.live("k");
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->idle);
  EXPECT_EQ(live->metadata["compaction_count"], 1);
  EXPECT_FALSE(live->metadata.contains("_korvel_auto_compaction_running"));
  EXPECT_EQ(rig.log.of_type("runtime.context_compacted").at(0)["data"]["source"], "idle");
  rig.loop.advance(60s);  // the watch ended with the compaction
  EXPECT_TRUE(rig.live("k"));
  ::close(fds[0]);
}

TEST(IdleMaintenance, ACompactionWithoutAnEndWithinItsTimeRetiresTheRuntime) {
  Rig rig;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto input = std::make_shared<app_lib::companion_core::cli_runner::prompt_delivery::ClaudeStdin>(
      std::make_shared<base::process::PipeWriter>(fds[1]));
  auto e = rig.entry("k", "E", true);
  e.transport = std::make_shared<app_lib::companion_core::cli_runner::prompt_delivery::ClaudeSession>(input);
  e.metadata = due();
  e.metadata["_korvel_claude_compact_capable"] = true;
  const auto generation = rig.insert(std::move(e));
  rig.loop.run(im::note_turn_for_idle_maintenance(rig.runner, "k", generation));
  rig.loop.advance(60s);
  peers::LogCapture logs;
  rig.loop.advance(59750ms);
  EXPECT_TRUE(rig.live("k"));
  rig.loop.advance(250ms);
  EXPECT_FALSE(rig.live("k"));
  EXPECT_EQ(rig.log.of_type("runtime.context_retired").at(0)["data"]["reason"], "compaction_failed");
  EXPECT_EQ(logs.count("Retired idle runtime for k; preserved unsent prompts: 0 (Idle compaction timed out)"), 1);
  // A success reported after the retirement does nothing.
  rig.loop.run(im::finish_idle_compaction(rig.runner, "k", generation, std::nullopt));
  EXPECT_TRUE(rig.log.of_type("runtime.context_compacted").empty());
  ::close(fds[0]);
}

TEST(IdleMaintenance, RetirementPutsTheUnsentPromptsFirstAndOnlyDuringItsCompaction) {
  Rig rig;
  auto e = rig.entry("k", "E", false);
  e.metadata = json{{"_korvel_auto_compaction_running", true}};
  e.queue = {turn("A"), turn("B"), turn(std::nullopt), turn("C"), turn("D", false)};
  const auto generation = rig.insert(std::move(e));
  {
    auto queue = rig.loop.run(rig.runner->parked_starts().lock());
    queue->push_back(json{{"execution_id", "X"}});
    queue->push_back(json{{"execution_id", "B"}});  // already waiting: not put back twice
  }
  // A retirement that names another timer is not the one the compaction asked for.
  rig.loop.run(im::retire_idle_runtime(rig.runner, "k", generation, "x", im::ContextRetiredReason::CompactionFailed,
                                       std::string("other-timer"), std::nullopt));
  EXPECT_TRUE(rig.live("k"));
  rig.loop.run(im::retire_after_failed_compaction(rig.runner, "k", generation, "Compaction failed"));
  EXPECT_FALSE(rig.live("k"));
  std::vector<std::string> order;
  for (const auto& p : rig.parked()) order.push_back(p["execution_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "C", "X", "B"}));
  auto first = rig.parked()[0];
  EXPECT_EQ(first["resume"], true);
  EXPECT_EQ(first["_korvel_deferred_runtime_key"], "k");
  EXPECT_EQ(first["_korvel_deferred_runtime_entry_id"], generation.to_text());
  EXPECT_TRUE(rig.failed_ids(cr::kQueuedTurnEnded).empty());
  // Once closed, a second retirement finds nothing.
  rig.loop.run(im::retire_after_failed_compaction(rig.runner, "k", generation, "again"));
  EXPECT_EQ(rig.log.of_type("runtime.context_retired").size(), 1u);
}

TEST(IdleMaintenance, AWarmUpIsRetiredWithoutTheServiceBeingTold) {
  Rig rig;
  auto e = rig.entry("k", "prewarm-1", false);
  e.metadata = json{{"_korvel_auto_compaction_running", true}};
  const auto generation = rig.insert(std::move(e));
  rig.loop.run(im::retire_after_failed_compaction(rig.runner, "k", generation, "Compaction failed"));
  EXPECT_FALSE(rig.live("k"));
  EXPECT_TRUE(rig.log.of_type("runtime.context_retired").empty());
}

TEST(IdleMaintenance, MarkerOperations) {
  json m = json::object();
  EXPECT_FALSE(im::schedule_compaction_timer(m));
  m = due();
  ASSERT_TRUE(im::schedule_compaction_timer(m));
  const auto token = im::compaction_timer_token(m);
  ASSERT_TRUE(token);
  EXPECT_TRUE(base::text::is_uuid(*token));
  EXPECT_FALSE(im::schedule_compaction_timer(m));
  EXPECT_TRUE(im::begin_compaction(m));
  EXPECT_FALSE(m.contains("_korvel_auto_compaction_pending"));
  EXPECT_FALSE(m.contains("_korvel_auto_compaction_scheduled"));
  EXPECT_FALSE(im::begin_compaction(m));
  EXPECT_EQ(im::retire_reason_before_compaction(m, false), im::ContextRetiredReason::CannotCompact);
  m["compaction_count"] = 1;
  EXPECT_FALSE(im::retire_reason_before_compaction(m, true));
  const auto generation = im::new_claude_compaction_generation(m);
  EXPECT_TRUE(im::claude_compaction_is_current(m, generation));
  EXPECT_EQ(m["_korvel_claude_compact_boundary"], false);
  im::clear_compaction_markers(m);
  EXPECT_FALSE(im::claude_compaction_is_current(m, generation));
  EXPECT_EQ(m["compaction_count"], 2);
  EXPECT_EQ(im::retire_reason_before_compaction(m, true), im::ContextRetiredReason::CompactionLimit);
}

}  // namespace
