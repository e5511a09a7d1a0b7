#pragma once
// Follow-ups steered into a running turn share that turn: when it is cancelled, each of them and
// then the turn's own execution end with one "Shared turn cancelled" frame (each only when its
// terminal outcome was not claimed before). Nothing at all happens when nothing was steered in.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace app_lib::companion_core::cli_runner {
class CliRunner;
}

namespace app_lib::companion_core::cli_runner::steering {

inline constexpr std::string_view kSharedTurnCancelled = "Shared turn cancelled";

boost::asio::awaitable<void> cancel_shared_turn(CliRunner& runner, std::string execution_id);

}  // namespace app_lib::companion_core::cli_runner::steering
