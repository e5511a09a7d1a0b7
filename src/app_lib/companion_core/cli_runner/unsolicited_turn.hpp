#pragma once
// A turn that the agent starts by itself after its execution ended (Claude Code answering a
// background task's notification): the service is asked for a new execution that continues the
// ended one, the runtime is bound to it and the output is attributed to it. Without an answer in
// 3 s the turn stays unattributed and the runtime goes back to idle.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::cli_runner::unsolicited_turn {

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::unsolicited_turn";
inline constexpr std::chrono::seconds kContinuationWait{3};

// Execution id -> the waiter for the id of the execution that continues it.
class PendingContinuations {
 public:
  // Registers a waiter under `previous` (an earlier one is dropped, ending its wait).
  boost::asio::awaitable<base::async::OneshotReceiver<std::string>> register_waiter(std::string previous);
  boost::asio::awaitable<void> remove(const std::string& previous);
  // The router's side: hands `next` to the waiter of `previous`; false when none waits.
  boost::asio::awaitable<bool> deliver(const std::string& previous, std::string next);

 private:
  base::async::AsyncMutex mutex_;
  std::map<std::string, base::async::OneshotSender<std::string>> waiters_;
};
PendingContinuations& pending_continuations();

Value build_abandon_frame(const std::string& execution_id);

bool claim_idle_runtime(RegistryTable& table, const std::string& key, IdentityGeneration generation,
                        const std::string& execution_id);
void restore_idle(RegistryTable& table, const std::string& key, IdentityGeneration generation,
                  const std::string& execution_id);

struct UnsolicitedTurnServices {
  RuntimeRegistry* registry = nullptr;
  std::function<boost::asio::awaitable<bool>(Value frame)> send;  // false: not handed over
  base::async::Clock* clock = nullptr;
  PendingContinuations* continuations = nullptr;  // null: the process-wide table
};

// The new execution id, or nothing (no frame was needed, or the turn stays unattributed).
boost::asio::awaitable<std::optional<std::string>> handle_unsolicited_turn(const UnsolicitedTurnServices& services,
                                                                          std::string key, IdentityGeneration generation,
                                                                          std::string execution_id,
                                                                          std::string cli_session_id);

}  // namespace app_lib::companion_core::cli_runner::unsolicited_turn
