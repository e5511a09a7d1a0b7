#pragma once
// Steering a follow-up into a busy Codex runtime's running turn with "turn/steer", and reporting
// the outcome: the follow-up is joined into the running execution ("execution.prompt_delivered"
// with "steered_into_execution_id"), or fails; a steer whose arrival cannot be told also ends the
// running execution and closes the runtime, whose turn is then in an unknown state.
//
// The runner's parts this needs (the joining table, the recently ended ids, the frame sender,
// the close of a runtime) come in as hooks. `send_turn_steer` runs under the runtime registry lock
// (the caller's) and takes the runtime's turn tracker inside it; `steer_follow_up_into_turn` runs
// after the caller released the registry lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/oneshot.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner {
class CliRunner;
}

namespace app_lib::companion_core::cli_runner::codex_transport::steering {

using Value = nlohmann::json;

struct SteeringHooks {
  // The joining table: register (false when refused), unregister, acknowledge (the follow-up's
  // deferred terminal frame when its target already ended).
  std::function<bool(const std::string& target, const std::string& follow_up)> register_follow_up;
  std::function<void(const std::string& follow_up)> unregister_follow_up;
  std::function<std::optional<Value>(const std::string& follow_up)> acknowledge_follow_up;
  std::function<bool(const std::string& execution_id)> is_cancelled;
  std::function<void(const std::string& execution_id)> remember_recent_key;
  // The follow-up's "execution.prompt_delivered" frame (recorded once per follow-up).
  std::function<Value(const Value& data, const std::string& follow_up, const std::string& cli_session_id)>
      prompt_delivered_frame;
  std::function<boost::asio::awaitable<void>(Value frame)> send;
  // An unknown steer: ends the follow-ups joined into the target (and the target, when any were),
  // then the target itself once, then claims and runs the runtime's close when its entry (key,
  // generation) still runs the target.
  std::function<boost::asio::awaitable<void>(const std::string& target)> cancel_shared_turn;
  std::function<boost::asio::awaitable<void>(const std::string& target, const std::string& error, const std::string& key,
                                             IdentityGeneration generation)>
      fail_target_and_close;
};

struct NotSteered {};
struct PendingSteer {
  std::uint64_t request_id = 0;
  std::shared_ptr<base::async::OneshotReceiver<SteerAck>> answer;
  std::chrono::nanoseconds timeout{};
  std::shared_ptr<CodexShared> shared;
};
using SteerStart = std::variant<NotSteered, PendingSteer, std::string>;

inline constexpr auto kSteerAckTimeout = std::chrono::seconds(30);

// The hooks on the runner's own parts: the service link's joining table, the runner's recently
// ended ids, steered-into map, prompt-delivery records and terminal claims, and its close of a
// runtime. None when the runner has no service link, whose sender derives a joined follow-up's
// terminal frame from its target's (a follow-up joined without it would never end).
std::optional<SteeringHooks> runner_steering_hooks(CliRunner& runner);

// Under the registry lock: registers the follow-up and sends "turn/steer" into the running turn.
boost::asio::awaitable<SteerStart> send_turn_steer(RuntimeEntry& entry, const SteeringHooks& hooks,
                                                   std::string follow_up_id, Value prompt);
// Waits for the steer's acknowledgement and reports the outcome to the service.
boost::asio::awaitable<void> steer_follow_up_into_turn(SteeringHooks hooks, SteerStart started, std::string follow_up_id,
                                                       Value request_data, std::string cli_session_id,
                                                       std::string target_id, std::string key,
                                                       IdentityGeneration generation);

}  // namespace app_lib::companion_core::cli_runner::codex_transport::steering
