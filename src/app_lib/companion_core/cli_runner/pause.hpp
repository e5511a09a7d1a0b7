#pragma once
// execution.cancel and execution.pause: the execution is withdrawn from the runner (its target is
// the turn it was steered or queued into, else itself), then the target's live runtime is closed
// (cancel) or paused: closed with its queued follow-ups kept and started again on a fresh runtime.
// A pause of a runtime whose close a checkpoint holds waits for the checkpoint to let it go.
// Either way the execution's cursor control and pending presentations end.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner {
class CliRunner;
}

namespace app_lib::companion_core::cli_runner::pause {

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::pause";

boost::asio::awaitable<void> cancel_execution(std::shared_ptr<CliRunner> runner, Value data, bool pause);

// Pauses the runtime (key, generation) that runs `target_execution_id`.
boost::asio::awaitable<void> pause_runtime(std::shared_ptr<CliRunner> runner, std::string key,
                                           IdentityGeneration generation, std::string target_execution_id);

// The queued turns as deferred starts, in queue order, each execution once (the first wins).
std::vector<Value> distinct_deferred_starts(std::deque<QueuedTurn> turns);

}  // namespace app_lib::companion_core::cli_runner::pause
