#pragma once
// What the runner's periodic tasks select while they walk the live runtimes under the registry
// lock: warm runtimes nobody consumed, turns gone silent or past their limit, the keepalive's
// lists and the dormant runtimes. Selections over one table and an instant; only the keepalive's
// native workers are read from the runtimes' transports, each under its own lock (which comes
// after the registry's in the lock order).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_lib/companion_core/cli_runner/background.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner::watchdog {

inline constexpr std::chrono::seconds kPrewarmExpiry{300};
inline constexpr std::chrono::seconds kStaleTurn{600};
inline constexpr std::string_view kStaleTimeout = "stale_timeout";
inline constexpr std::string_view kExecutionTimeout = "execution_timeout";
inline constexpr std::string_view kStaleText = "Execution timed out (no activity for 10 minutes)";
inline constexpr std::string_view kLimitText = "Execution exceeded its time limit";

struct ExpiredPrewarm {
  std::string key;
  std::string execution_id;
  std::string agent_key;
  std::string project_id;
  IdentityGeneration generation;
  bool operator==(const ExpiredPrewarm&) const = default;
};

struct TimedOutExecution {
  std::string key;
  std::string execution_id;
  IdentityGeneration generation;
  std::string_view reason;  // kStaleTimeout or kExecutionTimeout
  bool operator==(const TimedOutExecution&) const = default;
};

// `_native_subagents_active` is an integer other than 0 (a float, text or boolean is none).
bool native_subagents_active(const Value& metadata);

// A warm runtime (id of 8 bytes or more beginning "prewarm-") without native sub-agents at work,
// silent for more than 300 s.
std::optional<ExpiredPrewarm> select_expired_prewarm(const std::string& key, const RuntimeEntry& entry, TimePoint now);
// A busy turn silent for more than 600 s ("stale_timeout"), else a turn past its limit
// ("execution_timeout"); never while native sub-agents are at work.
std::optional<TimedOutExecution> select_timed_out_execution(const std::string& key, const RuntimeEntry& entry,
                                                            TimePoint now);

// The keepalive's project agent ids (registry order, repeats kept) and busy execution ids
// (trimmed; no prewarm, no compaction, no claimed terminal).
std::pair<std::vector<std::string>, std::vector<std::string>> collect_keepalive_ids(const RegistryTable& table);
// Distinct (provider, native id) records of all runtimes, at most 256: each runtime's live native
// workers (its transport's, then the Claude Code workers recorded for it), then those it lists.
Value collect_native_children(const RegistryTable& table);
// runtime.keepalive, or nothing when all three lists are empty. `execution_ids` is sorted by
// bytes and made unique here.
std::optional<Value> build_keepalive_frame(std::vector<std::string> project_agent_ids,
                                           std::vector<std::string> execution_ids, Value native_children);

// Idle runtimes due for a checkpoint (see background::is_idle_for_checkpoint), table order.
std::vector<background::IdleCheckpointCandidate> dormancy_candidates(const RegistryTable& table, TimePoint now);

}  // namespace app_lib::companion_core::cli_runner::watchdog
