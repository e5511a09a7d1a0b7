#pragma once
// Ending live runtimes nobody uses, through the close coordinator: a prewarmed runtime the service
// no longer wants (closed with PrewarmDiscard, its storage purged), and one idle runtime when a
// new execution needs its capacity slot (CapacityReclaim). Each looks under the registry lock,
// then claims under it again with every condition repeated; the close runs without the lock.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner {
class CliRunner;
}

namespace app_lib::companion_core::cli_runner::idle_reclaim {

struct ReclaimCandidate {
  std::string key;
  IdentityGeneration generation;
  std::string execution_id;
  bool is_prewarm = false;
  TimePoint last_activity{};
};

// Whether `_native_subagents_active` of the metadata is a positive integer.
bool native_subagents_active(const Value& metadata);
// The candidate an entry makes (idle, nothing queued, no close, no active sub-agents, child not
// seen to exit, a warm-up when `prewarm_only`).
std::optional<ReclaimCandidate> reclaim_candidate(bool prewarm_only, const std::string& key, RuntimeEntry& entry);
// Keeps the smaller of the two: warm-ups first, then the earliest activity; the first on a tie.
void pick_reclaim_candidate(std::optional<ReclaimCandidate>& best, ReclaimCandidate next);

boost::asio::awaitable<bool> reclaim_idle_session(std::shared_ptr<CliRunner> runner, bool prewarm_only);
boost::asio::awaitable<void> discard_prewarm_session(std::shared_ptr<CliRunner> runner, std::string cli_session_id);

}  // namespace app_lib::companion_core::cli_runner::idle_reclaim
