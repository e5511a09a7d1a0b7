#pragma once
// Whether a saved extra Claude login is signed in (command `cli_login_status`): Claude Code's
// status command run with the login's configuration folder, and the vendor's check of its token.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/runtime_detect.hpp"
#include "app_lib/companion_core/runtime_refresh.hpp"
#include "app_lib/lib/login_records.hpp"

namespace app_lib::cli_logins {

inline constexpr std::string_view kSettingsOnly = "This can only be changed in Korvel Settings.";

// Calls from the main window and the display windows only.
bool settings_window(std::string_view label);

// The status, or the first failure's text (window, data folder, login, resources). Without an id
// the default account (no configuration folder of its own) is checked.
boost::asio::awaitable<std::expected<lib::CliLoginStatus, std::string>> cli_login_status(
    std::string window_label, std::expected<std::filesystem::path, std::string> data_dir, std::optional<std::string> id,
    std::expected<companion_core::runtime_refresh::RuntimePaths, std::string> paths,
    companion_core::runtime_detect::ProbeSettings settings);

}  // namespace app_lib::cli_logins
