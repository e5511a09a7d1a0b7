#pragma once
// The runtime registry: the agent runner's one record of live agent runtimes, shared by the
// execution start, the transports' session readers, the close paths, the local event receiver
// and the runner's background tasks. It decides whether a new runtime may start (capacity and
// identity), holds room for runtimes being started or refreshed, finds a runtime again by its
// storage key, runtime session id or native session id, lets exactly one party report the
// terminal outcome of each execution, and supports the runner's shutdown (no more admissions,
// drain, wait for teardowns). Beside it: the queue of parked starts and the managed environment.
//
// Lock order (a task that needs several takes them in this order and never the reverse):
//   1. registry (RuntimeRegistry::lock, an asynchronous FIFO mutex; may be held across co_await)
//      -> RegistryLifecycle's plain mutex (held for one read or update, never across co_await)
//   2. registry -> parked starts (ParkedStarts::lock, asynchronous) -> the runner's start-claim
//      table and busy-key sets (plain mutexes, one lookup each)
//   3. registry -> the prompt-delivery records (plain mutex, one update; the after-turn refresh
//      records the next turn's delivery while it still holds the registry)
// The registry is held across an await only where a hand-over must be atomic: parking a start
// behind a runtime (across the accepted frame) and the after-turn refresh (across the delivery
// of the next queued turn into the agent). It is never held while a runtime is torn down.
// The capacity (the admission limit) lives in the registry table itself, so reading it and
// reserving a slot are one step under the registry lock: "capacity -> registry" can never be
// taken apart. Plain mutexes of the runner (claims, recent cancels, key marks) are never held
// while any other lock is awaited.
//
// Threading: every method may be called from any runtime thread; the table is only touched
// through the guard of `lock()` (or `try_lock()`), whose holder may run on any executor.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/mutex.hpp"
#include "app_lib/companion_core/adapter_bridge_records.hpp"

namespace base::async {
class Event;
}

namespace app_lib::companion_core::cli_runner {

using Value = nlohmann::json;
using TimePoint = std::chrono::steady_clock::time_point;

// Why a runtime is closed; logged by these names.
enum class SessionCloseReason : std::uint8_t {
  Dormancy,
  ProcessExit,
  PrewarmExpiry,
  ExecutionTimeout,
  CapacityReclaim,
  PrewarmDiscard,
  TransportFailure,
  CompactionRecovery,
  Cancel,
  RuntimeStop,
  ProjectRestart,
  CredentialsChanged,
  Checkpoint,
};
std::string_view close_reason_name(SessionCloseReason reason);

// The marker of a claimed close on an entry: a random v4 UUID and the reason.
struct CloseTicket {
  std::string id;
  SessionCloseReason reason = SessionCloseReason::RuntimeStop;
  bool operator==(const CloseTicket&) const = default;
};

// Tells one entry apart from any entry held under the same key before or after it. Written as a
// UUID text (the 16 bytes big-endian) where a start is marked with the runtime it waits for.
struct IdentityGeneration {
  std::uint64_t entry_id = 0;
  std::uint64_t generation = 0;
  std::string to_text() const;
  static IdentityGeneration random();
  bool operator==(const IdentityGeneration&) const = default;
};

// The identity part of a runtime entry, read from execution data.
struct RuntimeIdentity {
  std::string execution_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> runtime_session_id;
  std::optional<std::uint64_t> runtime_generation;
  std::optional<std::string> project_id;
  std::optional<std::string> legacy_space_id;
  std::optional<std::string> project_agent_id;
  bool operator==(const RuntimeIdentity&) const = default;
};
RuntimeIdentity build_runtime_identity(const Value& data, std::string execution_id);
// Overwrites every field from the data (a field the data lacks becomes absent).
void read_runtime_identity_fields(RuntimeIdentity& identity, const Value& data, std::string execution_id);

// One turn waiting behind a runtime's current turn (a pending-prompt record).
struct QueuedTurn {
  std::optional<std::string> execution_id;
  // The runtime queue's steering reference: turns that carry it keep their place when the
  // project's configuration changes.
  std::optional<std::string> steer_ref;
  Value agent_prompt;
  std::optional<Value> start_payload;
  // Set when the turn was already written into the running turn (the agent holds it).
  std::optional<std::string> delivery_id;
};
// A pending-prompt record: the content to deliver and a copy of its start data.
QueuedTurn new_prompt_record(std::string execution_id, Value content, Value data);

// How a runtime talks to its agent; each transport derives its session handle from this.
enum class TransportKind { ClaudeStream, CodexAppServer, OpenCodeServer };
class RuntimeTransport {
 public:
  virtual ~RuntimeTransport() = default;
  virtual TransportKind kind() const = 0;
  // Asks the agent to stop its turn (a Codex interrupt, a cancel flag); must not block.
  virtual void interrupt() {}
  // Delivers one user turn (a text or content blocks) into the agent; the failure text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> deliver_turn(Value content);
  // Whether follow-ups can still be written into a running turn (Claude Code: its standard input
  // is open).
  virtual bool accepts_input() const { return true; }
  // Whether the transport was told to stop (an OpenCode server transport after its cancel): its
  // runtime no longer counts as running even while the agent process lives.
  virtual bool marked_stopped() const { return false; }
};

class AgentChild;

// One native sub-agent of a runtime, as its transport lists it.
struct NativeSubagentRecord {
  std::string provider;
  std::string native_id;
};

// One live agent runtime.
struct RuntimeEntry {
  RuntimeIdentity identity;
  std::string key;       // registry key (the storage key)
  std::string entry_id;  // generation.to_text(), kept in step by set_generation
  IdentityGeneration generation;
  std::optional<std::string> runtime_storage_key;
  std::optional<std::string> runtime_session_id;
  std::string execution_id;         // the execution whose turn the runtime serves now
  std::string launch_execution_id;  // the execution its agent processes were started with
  std::string cli_session_id;       // the agent's session id, empty until known
  std::string agent_key;
  std::string project_id;
  std::string adapter_type;
  std::optional<std::string> project_agent_id;
  std::optional<std::string> prewarm_key;
  std::string mcp_hash;
  // The prepared run the runtime was launched from: its identity record is rebound to every
  // execution the runtime takes over. Absent: there is no identity record to bind.
  std::optional<adapter_bridge::PreparedExecution> prepared;
  Value metadata = Value::object();  // RuntimeMetadata
  std::shared_ptr<AgentChild> child;
  std::shared_ptr<RuntimeTransport> transport;
  // Runs once when the runtime is torn down (gives back its prepared run storage).
  std::function<boost::asio::awaitable<void>()> release_storage;
  TimePoint created{};
  TimePoint last_activity{};  // the watchdog's activity stamp
  TimePoint turn_started{};
  std::optional<std::chrono::nanoseconds> turn_limit;
  bool idle = true;
  bool retire_after_turn = false;  // the retiring flag
  bool stop_after_release = false;
  std::optional<CloseTicket> close;
  std::deque<QueuedTurn> queue;
  std::vector<NativeSubagentRecord> native_subagents;

  void set_generation(IdentityGeneration g) {
    generation = g;
    entry_id = g.to_text();
  }
  bool is_prewarm() const { return execution_id.size() >= 8 && execution_id.starts_with("prewarm-"); }
  // Whether the active execution or a queued turn carries `id`.
  bool has_execution(std::string_view id) const;
};

struct ReservationRecord {
  std::optional<std::string> runtime_session_id;
  std::string reservation_id;
};

// What the registry's lock guards.
struct RegistryTable {
  std::map<std::string, RuntimeEntry> entries;            // live: by storage key
  std::map<std::string, std::string> sessions;            // runtime_session_id -> key
  std::map<std::string, std::set<std::string>> native_sessions;  // native session id -> keys
  std::map<std::string, ReservationRecord> reservations;  // key -> reservation
  std::map<std::string, std::string> reserved_sessions;   // runtime_session_id -> key
  std::set<std::string> claimed;                          // executions whose terminal frame is taken
  std::uint32_t capacity = 10;                            // a configured 0 is stored as 1
};

// Teardown bookkeeping and the shutdown mark, under a plain mutex (see the lock order above).
class RegistryLifecycle {
 public:
  bool shutting_down() const;
  void mark_shutting_down();
  // One more registered teardown; false when shutting down and not forced.
  bool begin_teardown(bool force);
  void end_teardown();
  std::uint32_t active_teardowns() const;
  // Completes when no teardown is registered.
  boost::asio::awaitable<void> wait_for_teardowns();

 private:
  mutable std::mutex mutex_;
  bool shutting_down_ = false;
  std::uint32_t active_ = 0;
  std::vector<std::shared_ptr<base::async::Event>> waiters_;
};

class RuntimeRegistry;

// A slot reserved for a runtime not yet registered; dropping it while armed gives the slot back
// (at once when the registry lock is free, otherwise through a background task).
class CapacityReservation {
 public:
  CapacityReservation() = default;
  CapacityReservation(std::shared_ptr<RuntimeRegistry> registry, std::string key, std::string id, bool indexed);
  CapacityReservation(CapacityReservation&&) noexcept;
  CapacityReservation& operator=(CapacityReservation&&) noexcept;
  ~CapacityReservation();
  const std::string& key() const { return key_; }
  const std::string& id() const { return id_; }
  bool armed() const { return armed_; }
  void disarm() { armed_ = false; }

 private:
  void release();
  std::shared_ptr<RuntimeRegistry> registry_;
  std::string key_;
  std::string id_;
  bool armed_ = false;
  bool indexed_ = false;
};

class RuntimeRegistry : public std::enable_shared_from_this<RuntimeRegistry> {
 public:
  struct Locked {
    base::async::AsyncMutex::Guard guard;
    RegistryTable* table;
    RegistryTable* operator->() const { return table; }
    RegistryTable& operator*() const { return *table; }
  };
  // Waits for the registry's lock.
  boost::asio::awaitable<Locked> lock();
  std::optional<Locked> try_lock();
  RegistryLifecycle& lifecycle() { return lifecycle_; }
  // Where background work of the registry (a reservation released while the lock was busy)
  // runs; unset: the default runtime.
  using Spawner = std::function<void(boost::asio::awaitable<void>)>;
  void set_spawner(Spawner spawner);
  void spawn(boost::asio::awaitable<void> task);

 private:
  std::mutex spawner_mutex_;
  Spawner spawner_;
  base::async::AsyncMutex mutex_;
  RegistryTable table_;
  RegistryLifecycle lifecycle_;
};

// Starts that wait for a runtime, with the wake-up of the deferred dispatcher.
class ParkedStarts {
 public:
  struct Locked {
    base::async::AsyncMutex::Guard guard;
    std::deque<Value>* queue;
    std::deque<Value>* operator->() const { return queue; }
    std::deque<Value>& operator*() const { return *queue; }
  };
  boost::asio::awaitable<Locked> lock();

  // The dispatcher installs its wake-up; without one a wake-up is dropped.
  void set_waker(std::function<void()> wake);
  void wake();

 private:
  base::async::AsyncMutex mutex_;
  std::deque<Value> queue_;
  std::mutex waker_mutex_;
  std::function<void()> waker_;
};

// The managed environment of the adapter bridge (variables handed to the agents); absent and
// empty mean the same. The lock is held only for a compare-and-store.
struct ManagedEnvironment {
  using Map = std::map<std::string, std::string>;
  std::mutex mutex;
  std::optional<Map> env;

  // Stores `next` (an empty map as absent); true when it differs from what was stored.
  bool replace(Map next);
  // Takes the stored environment out; true when one was stored.
  bool take();
};

namespace runtime_registry {

inline constexpr std::string_view kCapacityFull = "companion runtime capacity is full";
inline constexpr std::string_view kShuttingDown = "runtime registry is shutting down";
inline constexpr std::string_view kStorageActive = "runtime storage identity is already active";
inline constexpr std::string_view kSessionActive = "runtime session identity is already active";
inline constexpr std::string_view kStorageReserved = "runtime storage identity is already reserved";
inline constexpr std::string_view kRefreshRace = "runtime changed before refresh reservation";
inline constexpr std::string_view kBindGone = "runtime disappeared before identity bind";
inline constexpr std::string_view kBindStorageChanged = "runtime storage identity changed during reuse";
inline constexpr std::string_view kBindSessionCollision = "runtime session identity collision";

// The storage identity of a start.
struct StorageIdentity {
  std::optional<std::string> runtime_storage_key;
  std::optional<std::string> runtime_session_id;
  std::string cli_session_id;
  std::string key;
};
// A JSON string field that holds a UUID in hyphenated form (either case), as lower case.
std::optional<std::string> canonical_uuid_field(const Value& data, std::string_view name);
StorageIdentity storage_identity_of(const Value& data, const std::string& cli_session_id);

// The key under which a runtime of the start's identity is found (see the registry rules); empty
// when a native session id is carried by several runtimes. Locks.
boost::asio::awaitable<std::string> resolve_storage_key(RuntimeRegistry& registry, const Value& data,
                                                        const std::string& cli_session_id);

// Under the lock: a reservation, or the refusal text (capacity first, then identity).
std::expected<CapacityReservation, std::string> reserve_capacity(RuntimeRegistry& registry, RegistryTable& table,
                                                                 const StorageIdentity& identity);
// Under the lock: registers `entry` with `reservation` (consumed); hands the entry back when the
// registry is shutting down, the reservation is not current, the key is live or the runtime
// session id collides.
std::optional<RuntimeEntry> commit_pending_entry(RuntimeRegistry& registry, RegistryTable& table, RuntimeEntry entry,
                                                 CapacityReservation& reservation,
                                                 const std::optional<std::string>& extra_native_session);
// Under the lock: takes a live entry out for refresh and keeps its key reserved.
std::expected<std::pair<RuntimeEntry, CapacityReservation>, std::string> reserve_refresh(
    RuntimeRegistry& registry, RegistryTable& table, const std::string& key, IdentityGeneration expected);
// Removes the key from `sessions` and every `native_sessions` set (dropping empty sets).
void unindex_storage_key(RegistryTable& table, const std::string& key);
// Gives a reservation's slot back when its id is still the current one.
void release_reservation(RegistryTable& table, const std::string& key, const std::string& reservation_id);

// Under the lock: binds the live runtime under `key` to the execution of `data` (same storage
// identity, no session collision, identity record rebound); the refusal text otherwise.
std::expected<void, std::string> bind_runtime_identity(RegistryTable& table, const std::string& key,
                                                       const Value& data);
// Under the lock: makes a queued turn the runtime's current turn (identity bound, the left
// execution's terminal claim dropped, identity, activity, project agent and metadata refreshed).
inline constexpr std::string_view kActivationRace = "runtime changed before queued turn activation";
std::expected<void, std::string> activate_queued_turn(RegistryTable& table, const std::string& key,
                                                      IdentityGeneration expected, const QueuedTurn* turn,
                                                      TimePoint now);
// Under the lock: moves the runtime from `current` to the unsolicited turn `next`; false when the
// runtime is gone, replaced, serving another execution or its identity cannot be bound.
bool bind_native_turn(RegistryTable& table, const std::string& key, IdentityGeneration expected,
                      const std::string& current, const std::string& next);
bool registry_has_entry(const RegistryTable& table, const std::string& key);
// Copies of the session id and metadata a replay is answered from.
std::optional<std::pair<std::string, Value>> live_entry_reply_fields(const RuntimeEntry* entry);
// The first entry launched with `execution_id`: its active execution id (else the id itself).
std::string route_runtime_event(const RegistryTable& table, const std::string& execution_id);
// The first entry launched with `execution_id`: its non-empty session id, else `fallback`.
std::optional<std::string> find_runtime_for_event(const RegistryTable& table, const std::string& execution_id,
                                                  std::optional<std::string> fallback);

// The executions to fail at shutdown: each entry's running execution (busy, not a warm-up) and
// its queued ids (the queue is emptied), then the further ids (no empty or warm-up id), each once.
void shutdown_execution_ids_of_entry(RuntimeEntry& entry, std::set<std::string>& seen, std::vector<std::string>& out);
std::vector<std::string> collect_shutdown_execution_ids(std::vector<std::pair<std::string, RuntimeEntry>>& entries,
                                                        const std::vector<std::string>& further);

// True once per execution id; never for an empty id or a "prewarm-" id (8 bytes or more).
bool claim_session_once(RegistryTable& table, const std::string& execution_id);
// Every (key, entry), in table order; index tables emptied, claimed ids kept.
std::vector<std::pair<std::string, RuntimeEntry>> drain(RegistryTable& table);

// The entry under `key` when its identity generation is `expected`.
RuntimeEntry* find_entry(RegistryTable& table, const std::string& key, IdentityGeneration expected);

enum class NativeMatchKind { Unique, NotFound, Ambiguous };
struct NativeSessionMatch {
  NativeMatchKind kind = NativeMatchKind::NotFound;
  std::string key;
};
NativeSessionMatch find_by_native_session(const RegistryTable& table, const std::string& native_session_id);

// The execution ids that live runtimes are working on: each busy runtime's current execution
// (unless auto-compaction runs, it is a prewarm or its terminal frame was claimed), then every
// queued turn's id. May hold duplicates.
std::vector<std::string> active_execution_ids(const RegistryTable& table);

}  // namespace runtime_registry

namespace deferred_dispatch {
// The start data marked with the runtime it waits for (key, generation as UUID text); a value
// that is not an object is returned unmarked.
Value deferred_runtime_key(Value data, const std::string& key, IdentityGeneration generation);
// Whether a parked start carries this `execution_id` (a text).
bool queue_holds_execution(const std::deque<Value>& queue, std::string_view execution_id);
// Whether a parked start carries this `runtime_storage_key` (a text).
bool queue_holds_storage_key(const std::deque<Value>& queue, std::string_view storage_key);
}  // namespace deferred_dispatch

// A runtime's follow-up queue and the ids under which follow-ups join a running turn. Called
// under the registry lock; nothing here waits or locks.
namespace native_input {
// Appends the follow-up unless the runtime already holds its execution; whether it did.
bool enqueue_follow_up(RuntimeEntry& entry, QueuedTurn follow_up);
// The follow-ups up to and including the one written under `delivery_id`; nothing when a
// follow-up not yet written stands before it or none carries it.
std::vector<QueuedTurn> take_joined_follow_ups(RuntimeEntry& entry, std::string_view delivery_id);
// The id under which a follow-up is written into the running turn: a UUID for Claude Code with
// an open standard input, an ascending "msg_" id for an OpenCode server, none otherwise.
std::optional<std::string> follow_up_message_id(const RuntimeTransport* transport);
// The ascending OpenCode message id for a wall-clock instant (milliseconds since 1970).
std::string ascending_message_id(std::uint64_t unix_millis);
}  // namespace native_input

}  // namespace app_lib::companion_core::cli_runner
