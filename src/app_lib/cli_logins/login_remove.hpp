#pragma once
// Removing a saved extra Claude login (command `cli_login_remove`): its background sign-in runs
// are cancelled and awaited, Claude Code signs the login out (best effort), then its folder and
// its list entry go.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace shell {
class App;
}

namespace base::async {
class Clock;
}

namespace app_lib::cli_logins {

inline constexpr std::string_view kStillStopping = "This login's sign-in is still stopping. Try again in a moment.";
inline constexpr std::string_view kCannotDeleteFolder = "Cannot delete the login's folder: ";

// Deletes the login's folder (a missing one is fine), then its list entry, under the logins lock.
std::expected<void, std::string> remove_login(const std::filesystem::path& data_dir, std::string_view id);

// The command's body, for the calling window `window_label`.
boost::asio::awaitable<std::expected<void, std::string>> cli_login_remove(shell::App app, std::string window_label,
                                                                          std::string id, base::async::Clock& clock);

}  // namespace app_lib::cli_logins
