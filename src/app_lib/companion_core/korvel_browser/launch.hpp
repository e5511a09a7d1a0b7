#pragma once
// The Korvel browser: Debian's Chromium (or another installed Chromium-family browser) started on
// a profile folder of the application's own, with the Korvel extension loaded, for the user or
// for an agent; the extension's state inside that profile; whether the Korvel browser is set up.
//
// Blocking (file system and process creation): run these on the blocking pool. They hold no lock
// and may run on several threads at once; each call starts its own process, which is reaped in
// the background when it exits.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/korvel_browser/browser_id.hpp"
#include "app_lib/companion_core/korvel_browser/extension_state.hpp"

namespace shell {
class App;
}

namespace app_lib::companion_core::korvel_browser::launch {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::korvel_browser::launch";
inline constexpr std::string_view kNoDataDir = "the Korvel browser has no data directory";
inline constexpr std::string_view kNoBaseBrowser = "The Korvel browser needs Google Chrome, Microsoft Edge or Brave installed.";

enum class Purpose { User, Agent };

struct LaunchedBrowser {
  std::filesystem::path executable;
  std::string app_name;
  BrowserId id = BrowserId::chromium;
};

// What a launch uses of this computer; tests put a fake browser and extension here.
struct LaunchSetting {
  // The browser to start (and the catalogue row it stands for); none: the first installed of
  // Chromium, Google Chrome, Microsoft Edge and Brave.
  std::optional<LaunchedBrowser> browser;
  // The unpacked extension the browser loads; none: $KORVEL_BROWSER_EXTENSION_DIR, else none.
  std::optional<std::filesystem::path> extension_dir;
  // The extension ids whose pages the browser may be started on.
  std::vector<std::string> extension_ids;
};
LaunchSetting setting();
void set_setting(LaunchSetting setting);

std::optional<LaunchedBrowser> find_base_browser();

// True for an absolute http(s) address, or a chrome-extension:// address of one of `ids`.
bool allowed_start_address(std::string_view address, const std::vector<std::string>& ids);
// The browser's arguments after its program: the profile, the first-run switches, a new window
// for an agent, the extension, then "--" and the address (refused unless allowed), as one element.
std::expected<std::vector<std::string>, std::string> browser_arguments(const std::filesystem::path& profile,
                                                                       Purpose purpose,
                                                                       const std::optional<std::string>& address);

std::expected<LaunchedBrowser, std::string> start_browser(const std::filesystem::path& data_folder, Purpose purpose,
                                                          const std::optional<std::string>& address);
// Starts it, on its start page when the extension is on in the profile: the browser's name.
std::expected<std::string, std::string> open(const std::filesystem::path& data_folder, Purpose purpose);
std::expected<std::string, std::string> open_url(const std::filesystem::path& data_folder, const std::string& address);
std::string start_page_extension_id(const std::filesystem::path& data_folder);
std::string start_page_address(const std::filesystem::path& data_folder, Purpose purpose);

}  // namespace app_lib::companion_core::korvel_browser::launch

namespace app_lib::companion_core::korvel_browser {

// Each takes the data folder from the known local data folder (the text of kNoDataDir without).
std::expected<void, std::string> open_for_user();
std::expected<void, std::string> open_start_page();
std::expected<void, std::string> open_url_in_korvel_browser(const std::string& address);
std::expected<std::string, std::string> open_for_agent(const std::filesystem::path& data_folder);
// The bridge start-up, then the browser opened for the user: its name.
std::expected<std::string, std::string> start_and_open(const shell::App& app);
ExtensionState korvel_profile_extension_state();
// The set-up marker exists and the extension is on in the Korvel browser's profile.
bool korvel_profile_ready();

}  // namespace app_lib::companion_core::korvel_browser
