#pragma once
// The agent runner of one companion run (`CliRunner`): the shared state that every start,
// transport and close path holds (registry, parked starts, claims and their companions, the
// prompt-delivery records, the per-storage-key start locks, the shutting-down flag) and the
// runner's own work: admission of execution starts, capacity admission, the deferred-start
// dispatcher, the watchdog, keepalive and dormancy sweep, runtime stops, cancels and shutdown.
//
// The road of a start past admission (preparation, launch, transport, first prompt) belongs to
// the transports: each agent kind registers a StartLauncher. A start of a kind without one ends
// with an `execution.failed` that says so.
//
// Threading: every method may be called from any runtime thread. Lock order: see
// runtime_registry.hpp. Frames are never sent while a plain mutex is held. Every frame of the
// runner goes through one ordered outbound queue: `post` only enqueues (the one way to emit a
// frame while the registry lock is held, so no network write ever waits under it), `flush`
// writes what is queued, and `send` is both; frames reach the service in the order they were
// queued, whoever writes them.
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/stop.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/cli_runner/background.hpp"
#include "app_lib/companion_core/cli_runner/claims.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace base::async {
class Clock;
class Event;
}
namespace base::text {
struct Uuid;
}
namespace app_lib::companion_core::ws_client::sender {
struct WsSender;
}

namespace app_lib::companion_core::cli_runner {

class CliRunner;

// The runner's queue of frames to the service (see CliRunner::post and reserve_outbound).
struct OutboundQueue {
  struct Item {
    std::optional<Value> frame;  // empty: a dropped place, or one still held
    std::uint64_t slot = 0;      // non-zero while the place is held
    std::string execution_id;    // whose frames wait behind a held place
  };
  // Takes the first frame that may be written now: a frame waits while a place held for its
  // execution is ahead of it. Dropped places are removed. Call with the mutex held.
  std::optional<Value> take_ready();
  std::mutex mutex;
  std::deque<Item> items;
  std::uint64_t next_slot = 1;
};

// A held place in the runner's outbound order (CliRunner::reserve_outbound). Move-only; any
// thread; fill or drop it at most once, then flush (CliRunner::flush) to write what waited.
class OutboundSlot {
 public:
  OutboundSlot() = default;
  OutboundSlot(std::shared_ptr<OutboundQueue> queue, std::uint64_t id) : queue_(std::move(queue)), id_(id) {}
  OutboundSlot(OutboundSlot&& other) noexcept : queue_(std::move(other.queue_)), id_(std::exchange(other.id_, 0)) {}
  OutboundSlot& operator=(OutboundSlot&& other) noexcept;
  OutboundSlot(const OutboundSlot&) = delete;
  OutboundSlot& operator=(const OutboundSlot&) = delete;
  ~OutboundSlot() { drop(); }

  void fill(Value frame) { resolve(std::move(frame)); }
  void drop() { resolve(std::nullopt); }

 private:
  void resolve(std::optional<Value> frame);
  std::shared_ptr<OutboundQueue> queue_;
  std::uint64_t id_ = 0;
};
namespace cli_login_env {
class LoginFolders;
}
namespace exact_close_checkpoint {
struct RunCheckpoints;
}

inline constexpr std::string_view kBackgroundTarget = "app_lib::companion_core::cli_runner::background";
inline constexpr std::string_view kLifecycleTarget = "app_lib::companion_core::cli_runner::lifecycle";

inline constexpr std::string_view kShutdownError = "Companion shut down before execution completed";
inline constexpr std::string_view kQueuedTurnEnded = "Runtime ended before the queued turn could start";
inline constexpr std::string_view kCurrentTurnEnded = "Runtime ended before the current turn returned a result";

// Sends one frame to the service; callers go on whatever the outcome.
using FrameSink = std::function<boost::asio::awaitable<void>(Value frame)>;

// One execution start past admission: the edited start data and the fields read from it.
struct StartContext {
  Value data;
  std::string execution_id;
  std::string agent_key = "default";
  std::string project_id;
  std::string cli_session_id;
  std::string adapter_type;
  std::optional<std::string> project_agent_id;
  std::optional<std::uint64_t> timeout_seconds;
  bool is_prewarm = false;
  bool from_pending = false;
  bool token_given = false;
  TimePoint started{};
  std::optional<StartClaim> claim;
  std::string api_url;        // copied at admission
  std::string account_token;  // copied at admission
};

// The launch road of one agent kind; called with the runner and the admitted start, it owns the
// start to its end and reports every outcome itself.
using StartLauncher = std::function<boost::asio::awaitable<void>(std::shared_ptr<CliRunner>, StartContext&)>;

// The memory checkpoint of a dormant runtime (registry key, generation, last activity).
using CheckpointRoutine =
    std::function<boost::asio::awaitable<void>(std::string key, IdentityGeneration generation, TimePoint last_activity)>;

struct CliRunnerOptions {
  FrameSink send;                             // required
  base::async::Clock* clock = nullptr;        // null: the real clock
  boost::asio::any_io_executor executor;      // background tasks; empty: the default runtime
  std::shared_ptr<question_broker::QuestionBroker> broker;  // null: a new one
  std::function<boost::asio::awaitable<void>()> stop_bridge;  // null: nothing to stop
  std::function<std::pair<std::string, std::string>()> service_credentials;  // api url, account token
  std::map<std::string, StartLauncher> launchers;  // by adapter_type
  CheckpointRoutine checkpoint;                    // null: dormant runtimes are closed (Dormancy)
  // The link forgets a cancelled execution's buffered assistant output and captures no more.
  std::function<void(const std::string&)> mark_cancelled;
  // The service link, for what waits on the service (the agents' own questions); null: such
  // questions cannot reach the user and end as cancelled.
  std::shared_ptr<const ws_client::sender::WsSender> link;
  // Deletes a discarded warm-up's runtime storage (adapter type, storage key); null: the
  // adapter bridge's own storage purge.
  std::function<boost::asio::awaitable<void>(std::string, base::text::Uuid)> purge_storage;
  // A cancelled or paused execution's cursor control and pending presentations end; null: none.
  std::function<void(const std::string&)> forget_cursor_control;
  std::function<boost::asio::awaitable<void>(std::string)> cancel_presentations;
  // The program's resources `skills` folder, whose skills a native control may name; empty: none.
  std::filesystem::path skills_folder;
  // The saved extra Claude logins, whose transcripts the sub-agent backfill reads for a runtime
  // that runs under one; null: only the default login's.
  std::shared_ptr<const cli_login_env::LoginFolders> login_folders;
  std::chrono::nanoseconds watchdog_period = std::chrono::seconds(60);
  std::chrono::nanoseconds keepalive_period = std::chrono::seconds(30);
  std::chrono::nanoseconds dormancy_period = std::chrono::seconds(60);
};

// The result of asking for a capacity slot.
struct CapacityAdmission {
  std::optional<CapacityReservation> reservation;  // empty: the start was queued or refused
  runtime_registry::StorageIdentity identity;
};

// What the end of a turn did to its runtime (see CliRunner::after_turn_refresh).
struct AfterTurnOutcome {
  enum class Kind { Unchanged, NowIdle, Retire, NextTurnStarted, ActivationFailed, DeliveryFailed };
  Kind kind = Kind::Unchanged;
  std::string execution_id;  // the follow-up's (ActivationFailed) or the runtime's (DeliveryFailed)
  std::string error;
};

// A live warm runtime found by its prewarm key.
struct LivePrewarm {
  std::string cli_session_id;
  Value metadata;
};

// Where a cancelled execution runs.
struct CancelTarget {
  std::optional<std::pair<std::string, IdentityGeneration>> runtime;
  std::string target_execution_id;
};

class CliRunner final : public AgentRunner, public std::enable_shared_from_this<CliRunner> {
 public:
  static std::shared_ptr<CliRunner> create(CliRunnerOptions options);
  ~CliRunner() override;
  CliRunner(const CliRunner&) = delete;
  CliRunner& operator=(const CliRunner&) = delete;

  // --- AgentRunner ---
  boost::asio::awaitable<void> handle_execution_start(Value payload) override;
  // Starts an execution again with a fresh conversation after its agent no longer had the one it
  // resumed (the payload is the execution's start data with `resume` false): the first prompt's
  // delivery record is forgotten and the execution's start claim passes to this start, so it is
  // neither answered as a replay nor refused by the first start while that one still finishes.
  boost::asio::awaitable<void> retry_stale_start(Value payload);
  boost::asio::awaitable<void> discard_prewarm_session(std::string cli_session_id) override;
  boost::asio::awaitable<void> cancel_execution(Value data, bool pause) override;
  boost::asio::awaitable<bool> write_cli_stdin(std::string execution_id, std::string message) override;
  bool deliver_answer(const Value& data) override;
  boost::asio::awaitable<void> stop_managed_opencode_sessions() override;
  boost::asio::awaitable<bool> stop_runtime(std::string key, std::string entry_id, SessionCloseReason reason) override;
  boost::asio::awaitable<void> stop_bridge() override;
  boost::asio::awaitable<void> shutdown_runners() override;
  void checkpoint_then_release(std::string cli_session_id, bool checkpoint, bool extra) override;
  void handle_native_control(Value data) override;
  void start_backfill(Value data) override;
  boost::asio::awaitable<std::string> route_runtime_event(std::string execution_id) override;
  boost::asio::awaitable<std::optional<NativeAttribution>> attribute_tool_call(std::string execution_id,
                                                                               std::string routed_execution_id,
                                                                               Value body) override;
  bool is_cancelled_execution(const std::string& execution_id) override;
  void start_background() override;
  boost::asio::awaitable<void> shutdown_registry() override;
  std::shared_ptr<question_broker::QuestionBroker> question_broker() override { return broker_; }
  std::vector<std::string> active_table_execution_ids() override;
  std::vector<std::string> tracked_execution_ids() override;
  std::shared_ptr<StartTracking> start_tracking() override { return start_tracking_; }
  RuntimeRegistry& runtime_registry() override { return *registry_; }
  ParkedStarts& parked_starts() override { return parked_; }
  ManagedEnvironment& managed_environment() override { return managed_env_; }
  std::shared_ptr<MemoryContext> clone_memory_context() const override { return nullptr; }

  // --- shared with the transports and close paths ---
  std::shared_ptr<RuntimeRegistry> registry_handle() { return registry_; }
  base::async::Clock& clock() const;
  // Where the runner's own tasks run.
  boost::asio::any_io_executor executor();
  bool shutting_down() const { return shutting_down_.load(); }
  // Queues a frame and writes the queue up to and including it.
  boost::asio::awaitable<void> send(Value frame);
  // Queues a frame without writing (safe under the registry lock); a later flush or send
  // writes it.
  void post(Value frame);
  // Writes every queued frame, in order; returns once those queued before the call are written,
  // except frames of an execution that wait behind a place held for it (reserve_outbound): its
  // filler writes them.
  boost::asio::awaitable<void> flush();
  // Holds the next place in the order of an execution's frames to the service for a frame known
  // only later: a prompt's delivery report, known once the agent has the prompt, must reach the
  // service before anything the agent's answer makes. That execution's frames queued after the
  // place wait behind it until it is filled or dropped; other frames pass. A slot destroyed
  // unfilled is dropped. Safe from any thread.
  OutboundSlot reserve_outbound(const std::string& execution_id);
  // Sends a terminal frame only when this caller wins the execution's terminal claim; true when
  // sent. Every terminal frame of the runner goes through here.
  boost::asio::awaitable<bool> send_terminal(const std::string& execution_id, Value frame);
  boost::asio::awaitable<bool> fail_execution_once(const std::string& execution_id, std::string error,
                                                   std::string error_kind);
  bool is_current_start_claim(const StartClaim& claim) const;
  PromptDeliveryStore& prompt_deliveries() { return deliveries_; }
  SteeredInto& steered_into() { return steered_; }
  void remember_recent_key(const std::string& execution_id);
  // Holds a warm-up's prewarm key while it starts; nothing when another warm-up holds it.
  std::optional<KeyMark> reserve_prewarm_key(const std::string& key) { return mark_key(prewarm_keys_, key); }

  // Capacity admission of a start that needs a fresh runtime: reclaims an idle runtime when
  // full, queues an ordinary start at capacity (accepted, queued), refuses a colliding identity;
  // otherwise the reservation.
  boost::asio::awaitable<CapacityAdmission> admit_capacity(StartContext& start);
  // Live entries plus reservations.
  boost::asio::awaitable<std::size_t> occupied_runtime_slots();
  // Closes one idle runtime (no queue, no close, no native sub-agents, child not exited; a warm-up
  // start may only displace warm-ups); whether it did.
  boost::asio::awaitable<bool> reclaim_idle_session(bool prewarm_only);
  // Whether start data carries a start-claim token that is no longer its execution's claim.
  bool deferred_start_is_stale(const Value& data) const;
  // Parks start data (with its claim token) unless stale or already parked; the queue length.
  boost::asio::awaitable<std::size_t> park_deferred_start(Value data);
  // Parks a start behind a live runtime; the registry guard is held across the accepted frame
  // and released after the queue. 0 when its claim went stale.
  boost::asio::awaitable<std::size_t> park_or_accept(RuntimeRegistry::Locked registry, const std::string& key,
                                                     IdentityGeneration generation, StartContext& start);

  // Closes a live runtime unless a close is already held (then only the stop-after-release mark
  // may be set); nothing for a vanished or replaced runtime.
  boost::asio::awaitable<void> stop_runtime_generation(std::string key, IdentityGeneration generation,
                                                       SessionCloseReason reason);
  // Runs a close whose ticket is stamped on the entry: the entry leaves the registry and is torn
  // down (queued turns and a running turn failed once each, process tree ended, storage given
  // back).
  // Whether the close ran (false: the ticket no longer stands, or the runner is shutting down).
  boost::asio::awaitable<bool> run_claimed_close(std::string key, CloseTicket ticket, bool purge_storage = false);
  // Tears down an entry that is no longer registered.
  boost::asio::awaitable<void> retire_runtime_entry(RuntimeEntry entry, SessionCloseReason reason);
  // Stops every OpenCode server runtime with CredentialsChanged.
  boost::asio::awaitable<void> stop_server_runtimes_for_credentials();
  // Forgets the execution wherever it waits and names the runtime that runs it.
  boost::asio::awaitable<CancelTarget> cancel_runner_execution(std::string execution_id);

  // After a turn of the runtime (key, generation) ended: starts its next queued follow-up, makes
  // it idle, or tells the caller to retire it. The next turn is bound to the runtime and marked
  // running under the registry lock; it is delivered into the agent (a stdin line or a request)
  // after the lock is released, and the prompt-delivered frame follows.
  boost::asio::awaitable<AfterTurnOutcome> after_turn_refresh(std::string key, IdentityGeneration generation);
  // Closes a retiring runtime (ProjectRestart) unless another close holds it.
  boost::asio::awaitable<void> close_after_turn(std::string key, IdentityGeneration generation);
  // Ends a turn whose transport failed: the runtime is closed (TransportFailure) and the
  // execution reported failed once.
  boost::asio::awaitable<void> fail_execution(std::string key, IdentityGeneration generation,
                                              std::string execution_id, std::string error, std::string error_kind);

  // A delivery into a reused runtime failed: the runtime (key, entry id) is closed with
  // TransportFailure and the execution reported failed once (through its terminal claim).
  boost::asio::awaitable<void> kill_session_after_transport_error(std::string key, std::string entry_id,
                                                                  std::string execution_id, std::string error);
  // A relayed prompt for a known agent session: a new turn of an idle runtime, or a follow-up
  // queued behind a busy one; whether it reached the runtime. A failed delivery closes the
  // runtime and is the caller's to report (the runtime's last execution has already ended).
  boost::asio::awaitable<bool> inject_or_queue(std::string session_id, Value content) override;

  // Whether a parked start or a dispatch in progress holds the data's runtime storage key.
  boost::asio::awaitable<bool> storage_key_is_busy(const Value& data);
  // execution.status "running" for a start that goes on.
  boost::asio::awaitable<void> send_starting_status(std::string execution_id, std::string agent_key);
  // The warm runtime is ready: the latency record, and `runtime.prewarmed` unless it resumes.
  boost::asio::awaitable<void> announce_prewarm_ready(Value data, std::string cli_session_id,
                                                      std::uint64_t elapsed_ms);
  // The live warm runtime (running, not closing) with this prewarm key; its activity is stamped.
  boost::asio::awaitable<std::optional<LivePrewarm>> find_live_prewarm_runtime(std::string prewarm_key);

  // The prompt content of a start or follow-up with its attachments (`build` turns them into
  // content); when that fails the execution is failed once ("attachment_error") and nothing is
  // returned.
  using AttachmentBuilder = std::function<boost::asio::awaitable<std::expected<Value, std::string>>()>;
  boost::asio::awaitable<std::optional<Value>> prepare_attachments(AttachmentBuilder build, std::string execution_id);

  // Refusals of a start (trace only for a warm-up, else one execution.failed).
  boost::asio::awaitable<void> refuse_start(const StartContext& start, std::string error_kind, std::string error);

  // Runs a task of the runner's on its executor, detached.
  void spawn_background(boost::asio::awaitable<void> task, std::string_view target) { spawn_task(std::move(task), target); }
  boost::asio::awaitable<void> purge_runtime_storage(std::string adapter_type, base::text::Uuid key);
  const CliRunnerOptions& options() const { return options_; }
  boost::asio::any_io_executor task_executor() { return executor(); }
  // The memory checkpoints of the run (null: disabled): segment stops and the dormancy sweep
  // checkpoint a runtime through them before it is retired.
  void set_memory_checkpoints(std::shared_ptr<const exact_close_checkpoint::RunCheckpoints> checkpoints);
  std::shared_ptr<const exact_close_checkpoint::RunCheckpoints> memory_checkpoints() const;

  // One pass of each background task (the tasks run them on their timers).
  boost::asio::awaitable<void> watchdog_pass();
  boost::asio::awaitable<void> keepalive_pass();
  boost::asio::awaitable<void> dormancy_pass();
  // One scan-and-dispatch round of the deferred dispatcher; whether a start ran.
  boost::asio::awaitable<bool> dispatch_one_deferred();

 private:
  explicit CliRunner(CliRunnerOptions options);
  boost::asio::awaitable<void> admitted_start(StartContext start);
  boost::asio::awaitable<void> queue_at_capacity(StartContext& start, std::size_t occupied, std::uint32_t limit,
                                                 bool race);
  boost::asio::awaitable<std::optional<Value>> live_reply(const std::string& execution_id);
  boost::asio::awaitable<void> run_periodic(std::chrono::nanoseconds period,
                                            std::function<boost::asio::awaitable<void>()> pass);
  boost::asio::awaitable<void> run_dispatcher();
  struct DormancyRound;
  static boost::asio::awaitable<void> dormancy_worker(std::weak_ptr<CliRunner> weak,
                                                      std::shared_ptr<DormancyRound> round);
  boost::asio::awaitable<void> close_dormant(background::IdleCheckpointCandidate candidate);
  void spawn_task(boost::asio::awaitable<void> task, std::string_view target);

  CliRunnerOptions options_;
  std::shared_ptr<RuntimeRegistry> registry_;
  ParkedStarts parked_;
  ManagedEnvironment managed_env_;
  std::shared_ptr<question_broker::QuestionBroker> broker_;
  std::shared_ptr<StartClaimMap> claims_ = std::make_shared<StartClaimMap>();
  std::shared_ptr<StartTracking> start_tracking_ = std::make_shared<StartTracking>();
  RecentCancels recent_;
  std::shared_ptr<KeySet> prewarm_keys_ = std::make_shared<KeySet>();
  std::shared_ptr<KeySet> dispatching_ = std::make_shared<KeySet>();
  std::shared_ptr<SessionCounts> session_starts_ = std::make_shared<SessionCounts>();
  SteeredInto steered_;
  StorageKeyLocks storage_locks_;
  PromptDeliveryStore deliveries_;
  std::atomic<bool> shutting_down_{false};
  mutable std::mutex checkpoints_mutex_;
  std::shared_ptr<const exact_close_checkpoint::RunCheckpoints> checkpoints_;

  std::mutex background_mutex_;
  bool background_started_ = false;
  bool background_stopping_ = false;
  base::async::StopSource background_stop_;

  std::shared_ptr<OutboundQueue> outbound_;
  base::async::AsyncMutex writer_;

  void wake_dispatcher();
  std::mutex wake_mutex_;
  bool wake_pending_ = false;
  std::shared_ptr<base::async::Event> wake_;
};

// The registry key of the runtime that carries an agent session: the one runtime that reports it
// as its native session, else the session id itself; empty (with a warning) when several do.
boost::asio::awaitable<std::string> refuse_ambiguous_native_session(RuntimeRegistry& registry, std::string session_id);

// Frames of a start refused by a warm-up: the latency record; else `execution.failed`.
namespace lifecycle {
inline constexpr std::string_view kPrewarmSkipped = "companion.prewarm.skipped";
}

}  // namespace app_lib::companion_core::cli_runner
