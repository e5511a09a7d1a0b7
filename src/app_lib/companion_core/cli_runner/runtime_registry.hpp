#pragma once
// The data of the runtime registry that the companion's router and hooks read and change under
// the registry's asynchronous lock: the live agent runtimes, the set of claimed closes and the
// capacity; and the queue of parked starts with its wake-up of the deferred dispatcher.
// The agent runner owns one of each; its own start, turn and close paths work on the same data.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/mutex.hpp"

namespace app_lib::companion_core::cli_runner {

using Value = nlohmann::json;

// Why a runtime is closed.
enum class SessionCloseReason { ProjectRestart, CredentialsChanged, PrewarmDiscard, Checkpoint, Shutdown };

// One turn waiting behind a runtime's current turn.
struct QueuedTurn {
  std::optional<std::string> execution_id;
  // The runtime queue's steering reference: turns that carry it keep their place when the
  // project's configuration changes.
  std::optional<std::string> steer_ref;
  Value agent_prompt;
  std::optional<Value> start_payload;
};

// One live runtime.
struct RuntimeEntry {
  std::string key;       // registry key
  std::string entry_id;  // UUID, hyphenated lower case
  std::string execution_id;
  bool idle = true;
  Value metadata = Value::object();  // RuntimeMetadata: project_id, _korvel_auto_compaction_running, ...
  bool retire_after_turn = false;
  std::deque<QueuedTurn> queue;
  std::chrono::steady_clock::time_point last_activity{};  // the watchdog's activity stamp
};

// What the registry's lock guards.
struct RegistryTable {
  std::map<std::string, RuntimeEntry> entries;  // by registry key
  std::set<std::string> claimed;                // ids claimed by claim_session_once
  std::uint32_t capacity = 1;
  bool shutting_down = false;
};

class RuntimeRegistry {
 public:
  struct Locked {
    base::async::AsyncMutex::Guard guard;
    RegistryTable* table;
    RegistryTable* operator->() const { return table; }
    RegistryTable& operator*() const { return *table; }
  };
  // Waits for the registry's lock.
  boost::asio::awaitable<Locked> lock();

 private:
  base::async::AsyncMutex mutex_;
  RegistryTable table_;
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

// The execution ids that live runtimes are working on: each busy runtime's current execution
// (unless auto-compaction runs, it is a prewarm or its close was claimed), then every queued
// turn's id. May hold duplicates.
std::vector<std::string> active_execution_ids(const RegistryTable& table);

}  // namespace runtime_registry

}  // namespace app_lib::companion_core::cli_runner
