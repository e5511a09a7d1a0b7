#include "app_lib/cli_logins/login_status.hpp"

#include "app_lib/cli_logins/cli_logins.hpp"

namespace app_lib::cli_logins {

bool settings_window(std::string_view label) { return label == "main" || label.starts_with("display-"); }

boost::asio::awaitable<std::expected<lib::CliLoginStatus, std::string>> cli_login_status(
    std::string window_label, std::expected<std::filesystem::path, std::string> data_dir, std::optional<std::string> id,
    std::expected<companion_core::runtime_refresh::RuntimePaths, std::string> paths,
    companion_core::runtime_detect::ProbeSettings settings) {
  using Result = std::expected<lib::CliLoginStatus, std::string>;
  if (!settings_window(window_label)) co_return Result(std::unexpected(std::string(kSettingsOnly)));
  if (!data_dir) co_return Result(std::unexpected(data_dir.error()));
  std::optional<std::filesystem::path> folder;
  if (id) {
    auto found = login_config_dir(*data_dir, "claude_cli", *id);
    if (!found) co_return Result(std::unexpected(found.error()));
    folder = std::move(*found);
  }
  if (!paths) co_return Result(std::unexpected(paths.error()));
  lib::CliLoginStatus status;
  auto claude = companion_core::runtime_detect::find_executable_on_path("claude", paths->path_env);
  if (claude) {
    auto checking = companion_core::runtime_detect::check_sign_in("claude_cli", *claude, paths->path_env, folder,
                                                                  std::move(settings));
    auto check = co_await std::move(checking);
    status.logged_in = check.logged_in == true;
    status.auth_verified = check.auth_verified;
    status.email = std::move(check.email);
    status.org_name = std::move(check.org_name);
    status.subscription_type = std::move(check.subscription_type);
  }
  co_return status;
}

}  // namespace app_lib::cli_logins
