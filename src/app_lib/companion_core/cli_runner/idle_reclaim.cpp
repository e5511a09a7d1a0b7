#include "app_lib/companion_core/cli_runner/idle_reclaim.hpp"

#include "base/log.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/close_coordinator.hpp"

namespace app_lib::companion_core::cli_runner::idle_reclaim {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRunnerTarget = "app_lib::companion_core::cli_runner";

bool still_reclaimable(const RuntimeEntry& entry) {
  return entry.idle && entry.queue.empty() && !entry.close && !native_subagents_active(entry.metadata);
}

}  // namespace

bool native_subagents_active(const Value& metadata) {
  if (!metadata.is_object()) return false;
  auto it = metadata.find("_native_subagents_active");
  if (it == metadata.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 0;
  if (it->is_number_integer()) return it->get<std::int64_t>() > 0;
  return false;
}

std::optional<ReclaimCandidate> reclaim_candidate(bool prewarm_only, const std::string& key, RuntimeEntry& entry) {
  if (entry.child && entry.child->state() == ChildState::Exited) return std::nullopt;
  if (!still_reclaimable(entry)) return std::nullopt;
  if (prewarm_only && !entry.is_prewarm()) return std::nullopt;
  return ReclaimCandidate{key, entry.generation, entry.execution_id, entry.is_prewarm(), entry.last_activity};
}

void pick_reclaim_candidate(std::optional<ReclaimCandidate>& best, ReclaimCandidate next) {
  if (!best) {
    best = std::move(next);
    return;
  }
  // (is_prewarm false sorts after true, then the earliest activity).
  const auto rank = [](const ReclaimCandidate& c) { return std::pair{!c.is_prewarm, c.last_activity}; };
  if (rank(next) < rank(*best)) best = std::move(next);
}

asio::awaitable<bool> reclaim_idle_session(std::shared_ptr<CliRunner> runner, bool prewarm_only) {
  auto& registry = runner->runtime_registry();
  std::optional<ReclaimCandidate> best;
  {
    auto locking = registry.lock();
    auto table = co_await std::move(locking);
    for (auto& [key, entry] : table->entries) {
      if (auto candidate = reclaim_candidate(prewarm_only, key, entry)) pick_reclaim_candidate(best, *candidate);
    }
  }
  if (!best) co_return false;
  std::optional<CloseTicket> ticket;
  {
    auto locking = registry.lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, best->key, best->generation);
    if (entry && still_reclaimable(*entry)) {
      entry->close = CloseTicket{close_coordinator::new_close_id(), SessionCloseReason::CapacityReclaim};
      ticket = entry->close;
    }
  }
  if (!ticket) co_return false;
  base::log::info(kRunnerTarget, "Reclaiming idle session {} to free companion capacity (execution={})", best->key,
                  best->execution_id);
  auto closing = runner->run_claimed_close(best->key, *ticket, best->is_prewarm);
  co_return co_await std::move(closing);
}

asio::awaitable<void> discard_prewarm_session(std::shared_ptr<CliRunner> runner, std::string cli_session_id) {
  if (cli_session_id.empty()) co_return;
  auto& registry = runner->runtime_registry();
  std::optional<std::pair<std::string, IdentityGeneration>> found;
  {
    auto locking = registry.lock();
    auto table = co_await std::move(locking);
    std::string key = cli_session_id;
    auto match = runtime_registry::find_by_native_session(*table, cli_session_id);
    if (match.kind == runtime_registry::NativeMatchKind::Ambiguous) {
      table.guard.unlock();
      base::log::warn(kRunnerTarget, "Refusing ambiguous native session lookup: {}", cli_session_id);
      co_return;
    }
    if (match.kind == runtime_registry::NativeMatchKind::Unique) key = match.key;
    auto it = table->entries.find(key);
    if (it == table->entries.end()) {
      // A warm-up registered under its storage key is found by its agent session id.
      it = std::find_if(table->entries.begin(), table->entries.end(),
                        [&](const auto& item) { return item.second.cli_session_id == cli_session_id; });
    }
    if (it == table->entries.end() || !it->second.is_prewarm()) co_return;
    found.emplace(it->first, it->second.generation);
  }
  std::optional<CloseTicket> ticket;
  {
    auto locking = registry.lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, found->first, found->second);
    if (entry && entry->is_prewarm() && !entry->close) {
      entry->close = CloseTicket{close_coordinator::new_close_id(), SessionCloseReason::PrewarmDiscard};
      ticket = entry->close;
    }
  }
  if (!ticket) co_return;
  auto closing = runner->run_claimed_close(found->first, *ticket, true);
  co_await std::move(closing);
  base::log::info(kRunnerTarget, "Discarded prewarm session {}", cli_session_id);
}

}  // namespace app_lib::companion_core::cli_runner::idle_reclaim
