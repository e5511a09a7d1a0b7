#pragma once
// Adding, renaming and removing extra Claude logins (commands `cli_logins_list`, `cli_login_add`,
// `cli_login_rename`, `cli_login_remove`). Every change of the list holds the logins lock from
// reading the list to writing it back; a login's folder is created before its entry and removed
// before it.
#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/cli_logins/cli_logins.hpp"
#include "app_lib/companion_core/runtime_refresh.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::cli_logins {

inline constexpr std::string_view kOnlyClaude = "Only Claude Code logins can be added.";
inline constexpr std::string_view kCannotSave = "Cannot save the list of Claude logins: ";
inline constexpr std::string_view kCannotCreateFolder = "Cannot create the login's folder: ";
inline constexpr std::string_view kCannotDeleteFolder = "Cannot delete the login's folder: ";

// The process-wide lock of every change of the list.
std::mutex& logins_lock();

// The list, pretty-printed, written atomically.
std::expected<void, std::string> write_logins(const std::filesystem::path& data_dir, const std::vector<CliLogin>& list);
// Under the logins lock: the login's folder, then its entry.
std::expected<void, std::string> remove_login(const std::filesystem::path& data_dir, std::string_view id);

std::expected<std::vector<CliLogin>, std::string> list_command(std::string_view window,
                                                               const std::expected<std::filesystem::path, std::string>& data_dir);
std::expected<CliLogin, std::string> add_command(std::string_view window,
                                                 const std::expected<std::filesystem::path, std::string>& data_dir,
                                                 std::string_view cli, std::string_view name);
std::expected<CliLogin, std::string> rename_command(std::string_view window,
                                                    const std::expected<std::filesystem::path, std::string>& data_dir,
                                                    std::string_view id, std::string_view name);

struct SignOutSettings {
  base::async::Clock* clock = nullptr;  // null: the real clock
  std::chrono::seconds limit{15};
};
// Signs the login out of Claude Code (best effort, at most `limit`), then removes it.
boost::asio::awaitable<std::expected<void, std::string>> remove_command(
    std::string window, std::expected<std::filesystem::path, std::string> data_dir, std::string id,
    std::expected<companion_core::runtime_refresh::RuntimePaths, std::string> paths, SignOutSettings settings);

}  // namespace app_lib::cli_logins
