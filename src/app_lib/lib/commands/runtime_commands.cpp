// Agent runtime detection commands: the onboarding detection, the saved extra Claude logins and a
// saved login's sign-in state.
#include "app_lib/cli_logins/cli_logins.hpp"
#include "app_lib/cli_logins/login_remove.hpp"
#include "app_lib/cli_logins/login_status.hpp"
#include "base/async/clock.hpp"
#include "app_lib/companion_core/runtime_refresh.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/system_services.hpp"
#include "platform/known_folders.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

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

// The time of a new login: RFC 3339 in UTC ("+00:00"), with 3, 6 or 9 digits of fraction as
// the value needs and none when it is zero.
std::string now_rfc3339() {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const long long fraction = (now - seconds).count();
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
  if (fraction % 1000000 == 0 && fraction != 0) text += fmt::format(".{:03}", fraction / 1000000);
  else if (fraction % 1000 == 0 && fraction != 0) text += fmt::format(".{:06}", fraction / 1000);
  else if (fraction != 0) text += fmt::format(".{:09}", fraction);
  return text + "+00:00";
}

}  // namespace

void register_runtime_commands(CommandTable& table) {
  table.add(sync(
      "cli_logins_list",
      [](CallingWindow window) { return cli_logins::cli_logins_list(window.label, cli_logins::app_data_dir(window.app)); },
      Window{}));
  table.add(sync(
      "cli_login_add",
      [](CallingWindow window, std::string cli, std::string name) {
        return cli_logins::add_login(window.label, cli_logins::app_data_dir(window.app), cli, name, now_rfc3339());
      },
      Window{}, Json<std::string>{"cli"}, Json<std::string>{"name"}));
  table.add(sync(
      "cli_login_rename",
      [](CallingWindow window, std::string id, std::string name) {
        return cli_logins::rename_login(window.label, cli_logins::app_data_dir(window.app), id, name);
      },
      Window{}, Json<std::string>{"id"}, Json<std::string>{"name"}));
  table.add(async(
      "cli_login_remove",
      [](CallingWindow window, std::string id) {
        return cli_logins::cli_login_remove(window.app, window.label, std::move(id), base::async::real_clock());
      },
      Window{}, Json<std::string>{"id"}));
  table.add(async("onboarding_detect_local_runtimes", &detect_local_runtimes,
                  Json<std::optional<bool>>{"includeUserRuntimes"}, Json<std::optional<std::string>>{"targetType"}));
  table.add(async("cli_login_status", &login_status, Window{}, Json<std::optional<std::string>>{"id"}));
}

}  // namespace app_lib::lib::commands
