// Companion commands: start, stop and restart the companion of the signed-in account.
#include "companion_core/lifecycle.hpp"
#include "lib/commands/define_async.hpp"
#include "lib/commands/modules.hpp"

namespace app_lib::lib::commands {

namespace {

using companion_core::CompanionCore;
using Result = boost::asio::awaitable<std::expected<void, std::string>>;

Result start(shell::App app, std::shared_ptr<CompanionCore> core, std::string token, std::string api_url) {
  auto starting = companion_core::lifecycle::start_companion(std::move(app), *core, std::move(token), std::move(api_url));
  auto result = co_await std::move(starting);
  co_return result;
}

Result stop(std::shared_ptr<CompanionCore> core) {
  auto stopping = companion_core::lifecycle::stop_companion(*core);
  auto result = co_await std::move(stopping);
  co_return result;
}

Result restart(shell::App app, std::string token, std::string api_url) {
  auto core = companion_core::lifecycle::companion_state(app);
  auto restarting = companion_core::lifecycle::restart_companion(std::move(app), *core, std::move(token), std::move(api_url));
  auto result = co_await std::move(restarting);
  co_return result;
}

}  // namespace

void register_companion_commands(CommandTable& table) {
  table.add(async("companion_start", &start, AppHandle{}, State<CompanionCore>{"state"}, Json<std::string>{"token"},
                  Json<std::string>{"apiUrl"}));
  table.add(async("companion_stop", &stop, State<CompanionCore>{"state"}));
  table.add(async("companion_restart", &restart, AppHandle{}, Json<std::string>{"token"}, Json<std::string>{"apiUrl"}));
}

}  // namespace app_lib::lib::commands
