#pragma once
// Closing a live runtime exactly once, whoever asks: a close is first claimed on the registry
// entry (one claim per entry), then run by the holder of the ticket. The run takes the entry out
// of the live table only while that very ticket still stands, keeps the runtime's capacity slot
// reserved under the close id, and tears the runtime down in a task of its own (a caller that
// stops waiting does not stop the close):
//   queued follow-ups failed (each id once) -> live native workers reported ended -> interrupt
//   -> process tree ended -> storage purged (warm-ups only, when asked) -> storage released
// and then the registry's bookkeeping for the runtime is cleared and the dispatcher woken.
//
// Threading: every function may be called from any runtime thread. The registry lock is held
// only for the claim and the take (and the bookkeeping after the teardown), never across the
// teardown. Lock order: registry, then the teardown gate (RegistryLifecycle's plain mutex).
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/claude_native_history.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace base::text {
struct Uuid;
}

namespace app_lib::companion_core::cli_runner {
class CliRunner;
}

namespace app_lib::companion_core::cli_runner::close_coordinator {

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::close_coordinator";

// When given, the close ends by telling the service this agent is idle (`runtime.state`).
struct IdleReport {
  std::string agent_key;
  std::string project_id;
};

// Stamps a close of `reason` on the live entry under `key` (of that generation, when given);
// nothing when the entry is gone, replaced or already claimed.
boost::asio::awaitable<std::optional<CloseTicket>> claim_close(RuntimeRegistry& registry, std::string key,
                                                               SessionCloseReason reason,
                                                               std::optional<IdentityGeneration> expected);

// Runs a claimed close; true once the close task has ended, false when nothing was done (the
// runner is shutting down and keeps the claim for its own teardown, or the ticket no longer
// stands on the entry).
boost::asio::awaitable<bool> run_claimed_close(std::shared_ptr<CliRunner> runner, std::string key, CloseTicket ticket,
                                               std::optional<IdleReport> idle, bool purge_storage);
// A new close id: a random UUID.
std::string new_close_id();

// Runs the close only while the ticket still stands, reporting the agent idle afterwards.
boost::asio::awaitable<bool> run_close_if_still_claimed(std::shared_ptr<CliRunner> runner, std::string key,
                                                        CloseTicket ticket);

// Under the registry lock: removes the entry for its close and keeps its slot reserved under the
// close id (and its storage claim) until the teardown ended; nothing for another entry id.
std::optional<RuntimeEntry> take_for_close(RegistryTable& table, const std::string& key, const std::string& entry_id,
                                           const std::string& close_id);

// The teardown steps (also used by the runner's shutdown).
boost::asio::awaitable<void> tear_down_runtime(CliRunner& runner, RuntimeEntry entry, bool purge_storage);

// Empties the queue; the distinct non-empty execution ids, first occurrence first.
std::vector<std::string> drain_queued_execution_ids(RuntimeEntry& entry);

// The storage to purge for a warm-up's close: (adapter type, storage key) when the prepared run
// names a canonical UUID storage key and a valid adapter type and the warm-up does not resume.
std::optional<std::pair<std::string, base::text::Uuid>> purge_target(const RuntimeEntry& entry);

// Queued turns as deferred starts (execution id, start data), in queue order; turns without an
// execution id or start data are dropped.
std::vector<std::pair<std::string, Value>> queued_turns_to_deferred_starts(std::deque<QueuedTurn> turns);

}  // namespace app_lib::companion_core::cli_runner::close_coordinator
