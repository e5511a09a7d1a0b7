#pragma once
// Follow-ups of a busy runtime (the queue operations and message ids are the registry's): written into the running turn under a fresh delivery id when the
// agent can take input mid-turn, otherwise kept in the runtime's queue; delivered as the next turn
// by the queue drain; and joined into the running turn when the agent confirms it took them in.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner {
class CliRunner;
}

namespace app_lib::companion_core::cli_runner::native_input {

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::native_input";
inline constexpr std::string_view kJoinFailed = "Follow-up could not join the running turn";
// The longest a mid-turn write may hold the registry lock.
inline constexpr std::chrono::seconds kMidTurnWriteLimit{5};

// Under the registry lock (the entry is the live one): writes the follow-up into the running turn
// when the runtime can take input now, and queues it.
boost::asio::awaitable<void> deliver_busy_follow_up(RuntimeEntry& entry, QueuedTurn follow_up);
// Delivers a follow-up as the runtime's next turn; at once when it is already inside the agent.
boost::asio::awaitable<std::expected<void, std::string>> deliver_queued_follow_up(
    const std::shared_ptr<RuntimeTransport>& transport, const QueuedTurn& follow_up);
// The agent replayed the user line `uuid`: the follow-ups written under it join the running turn.
boost::asio::awaitable<void> join_running_turn(CliRunner& runner, std::string key, IdentityGeneration generation,
                                               std::string uuid);

}  // namespace app_lib::companion_core::cli_runner::native_input
