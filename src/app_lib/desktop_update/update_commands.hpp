#pragma once
// The application's update commands: check, download, fetch (both) and install, between which the
// DesktopUpdate state keeps what was found and downloaded; the web UI installs only the version it
// was shown, and in Preview only the version the user chose to stay on.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/desktop_update/desktop_update.hpp"
#include "app_lib/desktop_update/updater.hpp"

namespace shell {
class App;
}

namespace app_lib::desktop_update {

inline constexpr std::string_view kForgottenEvent = "korvel://desktop-update-forgotten";
inline constexpr std::string_view kNoLongerAvailable = "That update is no longer available. Check again.";
inline constexpr std::string_view kNotDownloaded = "That update is not downloaded yet.";
inline constexpr std::string_view kNotPicked = "That update is not the picked Preview version.";

// Empties both slots and raises the generation.
void clear_slots(DesktopUpdate& state);
// Clears the state (when there is one) and tells the web UI "korvel://desktop-update-forgotten".
void forget_update(shell::App& app);

// While a Preview version is pinned: only exactly that version, and only when it is not running.
bool pinned_version_rule(std::string_view pinned, std::string_view running, std::string_view candidate);
// base + "preview/" + ("linux/") + "feeds/" + version + ".json"
std::string pinned_feed_url(std::string_view base, std::string_view version, bool platform);

// Registered by tests: how packages are installed and how long a download may take.
struct UpdateInstallSettings {
  updater::InstallSettings install;
  std::chrono::milliseconds download_timeout = std::chrono::minutes(10);
};

boost::asio::awaitable<std::expected<std::optional<DesktopUpdateInfo>, std::string>> desktop_update_check(
    shell::App app);
boost::asio::awaitable<std::expected<std::optional<DesktopUpdateInfo>, std::string>> desktop_update_fetch(
    shell::App app);
boost::asio::awaitable<std::expected<void, std::string>> desktop_update_download(shell::App app, std::string version);
boost::asio::awaitable<std::expected<void, std::string>> desktop_update_install(shell::App app, std::string version);

}  // namespace app_lib::desktop_update
