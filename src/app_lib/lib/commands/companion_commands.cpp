// Companion commands: start, stop and restart the companion of the signed-in account, and the
// identity of this computer as the companion announces it.
#include <mutex>

#include "base/json/record.hpp"
#include "app_lib/companion_core/companion_runtime.hpp"
#include "app_lib/companion_core/lifecycle.hpp"
#include "app_lib/lib/commands/device_id.hpp"
#include "app_lib/shared/model_assets/digest.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"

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

struct ThisComputer {
  std::string machine_id;
  std::string machine_name;
};

// Set by the first computation that finishes; never cleared.
std::mutex g_this_computer_mutex;
std::optional<ThisComputer> g_this_computer;

nlohmann::ordered_json to_answer_json(const ThisComputer& c) {
  return nlohmann::ordered_json{{"machineId", c.machine_id}, {"machineName", c.machine_name}};
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> this_computer(shell::App) {
  {
    std::lock_guard lock(g_this_computer_mutex);
    if (g_this_computer) co_return to_answer_json(*g_this_computer);
  }
  std::expected<std::string, std::string> device_id = std::unexpected(std::string("failed"));
  try {
    auto loading = base::async::run_blocking([] { return load_or_create_device_id(); });
    device_id = co_await std::move(loading);
  } catch (const std::exception&) {
    device_id = std::unexpected(std::string("failed"));
  }
  if (!device_id) co_return std::unexpected(std::move(device_id.error()));
  auto naming = companion_core::companion_runtime::device_name();
  std::string name = co_await std::move(naming);
  ThisComputer computed{shared::model_assets::sha256_hex("pavo-machine-tag:" + *device_id), std::move(name)};
  std::lock_guard lock(g_this_computer_mutex);
  if (!g_this_computer) g_this_computer = std::move(computed);
  co_return to_answer_json(*g_this_computer);
}

}  // namespace

void register_companion_commands(CommandTable& table) {
  table.add(async("companion_start", &start, AppHandle{}, State<CompanionCore>{"state"}, Json<std::string>{"token"},
                  Json<std::string>{"apiUrl"}));
  table.add(async("companion_stop", &stop, State<CompanionCore>{"state"}));
  table.add(async("companion_restart", &restart, AppHandle{}, Json<std::string>{"token"}, Json<std::string>{"apiUrl"}));
  table.add(async("this_computer", &this_computer, AppHandle{}));
}

}  // namespace app_lib::lib::commands
