// Agent runtime detection commands: the onboarding detection, the saved extra Claude logins and a
// saved login's sign-in state.
#include "app_lib/cli_logins/cli_logins.hpp"
#include "app_lib/cli_logins/login_commands.hpp"
#include "app_lib/cli_logins/login_status.hpp"
#include "app_lib/companion_core/runtime_refresh.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/system_services.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::lib::commands {

namespace {

namespace refresh = companion_core::runtime_refresh;

// The search list and starter path of the application's resource folder (the running program's).
std::expected<refresh::RuntimePaths, std::string> program_runtime_paths() {
  auto exe = current_executable_path();
  std::expected<std::filesystem::path, std::string> dir = std::unexpected(std::string(platform::kUnknownPath));
  if (exe && exe->has_parent_path()) dir = exe->parent_path();
  return refresh::resource_runtime_paths(dir);
}

boost::asio::awaitable<std::expected<std::string, std::string>> detect_local_runtimes(std::optional<bool> include_user,
                                                                                      std::optional<std::string> target) {
  auto detecting = refresh::onboarding_detect_local_runtimes(companion_core::runtime_detect::runtime_store(),
                                                             program_runtime_paths(), include_user.value_or(false),
                                                             std::move(target));
  co_return co_await std::move(detecting);
}

boost::asio::awaitable<std::expected<CliLoginStatus, std::string>> login_status(CallingWindow window, std::optional<std::string> id) {
  auto checking = cli_logins::cli_login_status(window.label, cli_logins::app_data_dir(window.app), std::move(id),
                                               program_runtime_paths(), {});
  co_return co_await std::move(checking);
}

std::expected<std::vector<CliLogin>, std::string> logins_list(CallingWindow window) {
  return cli_logins::list_command(window.label, cli_logins::app_data_dir(window.app));
}

std::expected<CliLogin, std::string> login_add(CallingWindow window, std::string cli, std::string name) {
  return cli_logins::add_command(window.label, cli_logins::app_data_dir(window.app), cli, name);
}

std::expected<CliLogin, std::string> login_rename(CallingWindow window, std::string id, std::string name) {
  return cli_logins::rename_command(window.label, cli_logins::app_data_dir(window.app), id, name);
}

boost::asio::awaitable<std::expected<void, std::string>> login_remove(CallingWindow window, std::string id) {
  cli_logins::SignOutSettings settings;
  if (auto s = window.app.try_state<cli_logins::SignOutSettings>()) settings = *s;
  auto removing = cli_logins::remove_command(window.label, cli_logins::app_data_dir(window.app), std::move(id),
                                             program_runtime_paths(), settings);
  co_return co_await std::move(removing);
}

}  // namespace

void register_runtime_commands(CommandTable& table) {
  table.add(async("onboarding_detect_local_runtimes", &detect_local_runtimes,
                  Json<std::optional<bool>>{"includeUserRuntimes"}, Json<std::optional<std::string>>{"targetType"}));
  table.add(async("cli_login_status", &login_status, Window{}, Json<std::optional<std::string>>{"id"}));
  table.add(sync("cli_logins_list", &logins_list, Window{}));
  table.add(sync("cli_login_add", &login_add, Window{}, Json<std::string>{"cli"}, Json<std::string>{"name"}));
  table.add(sync("cli_login_rename", &login_rename, Window{}, Json<std::string>{"id"}, Json<std::string>{"name"}));
  table.add(async("cli_login_remove", &login_remove, Window{}, Json<std::string>{"id"}));
}

}  // namespace app_lib::lib::commands
