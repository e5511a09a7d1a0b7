#include "app_lib/companion_core/cli_runner/steering.hpp"

#include "app_lib/companion_core/cli_runner/cli_runner.hpp"

namespace app_lib::companion_core::cli_runner::steering {

boost::asio::awaitable<void> cancel_shared_turn(CliRunner& runner, std::string execution_id) {
  auto ids = runner.steered_into().take_steered_into(execution_id);
  if (ids.empty()) co_return;
  ids.push_back(execution_id);
  for (const auto& id : ids) {
    runner.remember_recent_key(id);
    auto failing = runner.fail_execution_once(id, std::string(kSharedTurnCancelled), "cancelled");
    co_await std::move(failing);
  }
}

}  // namespace app_lib::companion_core::cli_runner::steering
