#include "app_lib/companion_core/cli_runner/unsolicited_turn.hpp"

#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"

namespace app_lib::companion_core::cli_runner::unsolicited_turn {

boost::asio::awaitable<base::async::OneshotReceiver<std::string>> PendingContinuations::register_waiter(
    std::string previous) {
  auto [tx, rx] = base::async::oneshot<std::string>();
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  waiters_.insert_or_assign(std::move(previous), std::move(tx));
  co_return std::move(rx);
}

boost::asio::awaitable<void> PendingContinuations::remove(const std::string& previous) {
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  waiters_.erase(previous);
}

boost::asio::awaitable<bool> PendingContinuations::deliver(const std::string& previous, std::string next) {
  std::optional<base::async::OneshotSender<std::string>> waiter;
  {
    auto locking = mutex_.lock();
    auto guard = co_await std::move(locking);
    auto it = waiters_.find(previous);
    if (it == waiters_.end()) co_return false;
    waiter.emplace(std::move(it->second));
    waiters_.erase(it);
  }
  co_return waiter->send(std::move(next));
}

PendingContinuations& pending_continuations() {
  static PendingContinuations table;
  return table;
}

Value build_abandon_frame(const std::string& execution_id) {
  return Value{{"type", "execution.continued.abandon"}, {"data", Value{{"execution_id", execution_id}}}};
}

bool claim_idle_runtime(RegistryTable& table, const std::string& key, IdentityGeneration generation,
                        const std::string& execution_id) {
  if (!table.claimed.contains(execution_id)) return false;
  RuntimeEntry* entry = runtime_registry::find_entry(table, key, generation);
  if (!entry || !entry->idle || entry->close || entry->execution_id != execution_id) return false;
  entry->idle = false;
  return true;
}

void restore_idle(RegistryTable& table, const std::string& key, IdentityGeneration generation,
                  const std::string& execution_id) {
  RuntimeEntry* entry = runtime_registry::find_entry(table, key, generation);
  if (entry && entry->execution_id == execution_id) entry->idle = true;
}

boost::asio::awaitable<std::optional<std::string>> handle_unsolicited_turn(const UnsolicitedTurnServices& services,
                                                                          std::string key, IdentityGeneration generation,
                                                                          std::string execution_id,
                                                                          std::string cli_session_id) {
  RuntimeRegistry& registry = *services.registry;
  base::async::Clock& clock = services.clock ? *services.clock : base::async::real_clock();
  PendingContinuations& waiters = services.continuations ? *services.continuations : pending_continuations();
  {
    auto locking = registry.lock();
    auto table = co_await std::move(locking);
    if (!claim_idle_runtime(*table, key, generation, execution_id)) co_return std::nullopt;
  }
  auto registering = waiters.register_waiter(execution_id);
  auto receiver = co_await std::move(registering);
  std::optional<std::string> next;
  {
    Value continued = Value{{"type", "execution.continued"},
                            {"data", Value{{"execution_id", execution_id}, {"cli_session_id", cli_session_id}}}};
    auto sending = services.send(std::move(continued));
    if (co_await std::move(sending)) {
      auto receiving = receiver.receive();
      auto waited = base::async::with_timeout(clock, kContinuationWait, std::move(receiving));
      auto answer = co_await std::move(waited);
      if (answer && *answer) next = std::move(**answer);
    }
  }
  if (!next) {
    auto removing = waiters.remove(execution_id);
    co_await std::move(removing);
    {
      auto locking = registry.lock();
      auto table = co_await std::move(locking);
      restore_idle(*table, key, generation, execution_id);
    }
    base::log::warn(kTarget, "native turn after {} got no execution; reply stays unsaved", execution_id);
    co_return std::nullopt;
  }
  std::optional<Value> accepted;
  {
    auto locking = registry.lock();
    auto table = co_await std::move(locking);
    const bool bound = runtime_registry::bind_native_turn(*table, key, generation, execution_id, *next);
    if (!bound) {
      restore_idle(*table, key, generation, execution_id);
    } else if (RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation)) {
      Value data = Value{{"project_id", entry->project_id}, {"agent_key", entry->agent_key}};
      accepted = build_accepted_frame(data, *next, cli_session_id);
    }
  }
  if (accepted) {
    auto sending = services.send(std::move(*accepted));
    (void)co_await std::move(sending);
    co_return next;
  }
  auto sending = services.send(build_abandon_frame(*next));
  (void)co_await std::move(sending);
  co_return std::nullopt;
}

}  // namespace app_lib::companion_core::cli_runner::unsolicited_turn
