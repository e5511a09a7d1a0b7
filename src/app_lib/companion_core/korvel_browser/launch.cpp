#include "app_lib/companion_core/korvel_browser/launch.hpp"

#include <cstdlib>
#include <mutex>

#include "app_lib/companion_core/korvel_browser/bridge.hpp"
#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/hub_hello.hpp"
#include "app_lib/companion_core/korvel_browser/registration.hpp"
#include "base/log.hpp"
#include "base/net/url.hpp"
#include "base/process/process.hpp"

namespace app_lib::companion_core::korvel_browser::launch {

namespace fs = std::filesystem;

namespace {

std::mutex setting_mutex;
std::optional<LaunchSetting> installed;

LaunchSetting default_setting() {
  LaunchSetting s;
  if (const char* dir = std::getenv("KORVEL_BROWSER_EXTENSION_DIR"); dir && *dir && fs::path(dir).is_absolute())
    s.extension_dir = fs::path(dir);
  for (auto id : registration::kExtensionIds) s.extension_ids.emplace_back(id);
  return s;
}

std::vector<std::string_view> ids_of(const LaunchSetting& s) {
  return {s.extension_ids.begin(), s.extension_ids.end()};
}

}  // namespace

LaunchSetting setting() {
  std::lock_guard lock(setting_mutex);
  if (!installed) installed = default_setting();
  return *installed;
}

void set_setting(LaunchSetting s) {
  std::lock_guard lock(setting_mutex);
  installed = std::move(s);
}

std::optional<LaunchedBrowser> find_base_browser() {
  if (auto chosen = setting().browser) return chosen;
  for (BrowserId id : {BrowserId::chromium, BrowserId::chrome, BrowserId::edge, BrowserId::brave}) {
    const BrowserDescriptor& row = descriptor(id);
    for (std::string_view exe : row.linux_executables) {
      std::error_code ec;
      if (fs::is_regular_file(fs::path(exe), ec)) return LaunchedBrowser{fs::path(exe), std::string(row.app_name), id};
    }
  }
  return std::nullopt;
}

bool allowed_start_address(std::string_view address, const std::vector<std::string>& ids) {
  if (address.empty() || address.front() == '-') return false;
  for (const auto& id : ids) {
    const std::string prefix = "chrome-extension://" + id + "/";
    if (address.starts_with(prefix)) return address.find_first_of(" \t\r\n") == std::string_view::npos;
  }
  auto url = base::net::parse_url(address);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

std::expected<std::vector<std::string>, std::string> browser_arguments(const fs::path& profile, Purpose purpose,
                                                                       const std::optional<std::string>& address) {
  const LaunchSetting s = setting();
  std::vector<std::string> args = {"--user-data-dir=" + profile.string(), "--no-first-run",
                                   "--no-default-browser-check", "--deny-permission-prompts"};
  if (purpose == Purpose::Agent) args.emplace_back("--new-window");
  if (s.extension_dir) args.push_back("--load-extension=" + s.extension_dir->string());
  if (address) {
    if (!allowed_start_address(*address, s.extension_ids))
      return std::unexpected(std::string("the Korvel browser opens only web pages and its own extension's pages"));
    args.emplace_back("--");
    args.push_back(*address);
  }
  return args;
}

std::expected<LaunchedBrowser, std::string> start_browser(const fs::path& data_folder, Purpose purpose,
                                                          const std::optional<std::string>& address) {
  auto browser = find_base_browser();
  if (!browser) return std::unexpected(std::string(kNoBaseBrowser));
  const fs::path profile = data_folder / "profile";
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) return std::unexpected("create the Korvel browser profile: " + ec.message());
  auto args = browser_arguments(profile, purpose, address);
  if (!args) return std::unexpected(args.error());
  base::process::Command cmd;
  cmd.argv.push_back(browser->executable.string());
  cmd.argv.insert(cmd.argv.end(), args->begin(), args->end());
  cmd.search_path = false;
  cmd.stdio(base::process::Stdio::Null, base::process::Stdio::Null, base::process::Stdio::Null);
  // The browser is the user's window: it outlives the task and this program.
  cmd.kill_on_parent_death = false;
  auto child = base::process::spawn(cmd);
  if (!child) return std::unexpected("start " + browser->app_name + ": " + child.error());
  child->detach();  // reaped in the background when it exits
  base::log::info(kLogTarget, "korvel browser: launched {} ({})", browser->app_name,
                  purpose == Purpose::User ? "User" : "Agent");
  return *browser;
}

std::string start_page_extension_id(const fs::path& data_folder) {
  const LaunchSetting s = setting();
  for (const auto& id : s.extension_ids) {
    const std::string_view one[] = {id};
    if (profile_extension_state(data_folder / "profile", one) == ExtensionState::on) return id;
  }
  return s.extension_ids.size() > 1 ? s.extension_ids[1] : (s.extension_ids.empty() ? std::string() : s.extension_ids[0]);
}

std::string start_page_address(const fs::path& data_folder, Purpose purpose) {
  return "chrome-extension://" + start_page_extension_id(data_folder) +
         "/start.html?for=" + (purpose == Purpose::User ? "user" : "agent");
}

std::expected<std::string, std::string> open(const fs::path& data_folder, Purpose purpose) {
  const LaunchSetting s = setting();
  const auto ids = ids_of(s);
  std::optional<std::string> address;
  if (profile_extension_state(data_folder / "profile", ids) == ExtensionState::on)
    address = start_page_address(data_folder, purpose);
  auto started = start_browser(data_folder, purpose, address);
  if (!started) return std::unexpected(started.error());
  return started->app_name;
}

std::expected<std::string, std::string> open_url(const fs::path& data_folder, const std::string& address) {
  auto started = start_browser(data_folder, Purpose::User, address);
  if (!started) return std::unexpected(started.error());
  return started->app_name;
}

}  // namespace app_lib::companion_core::korvel_browser::launch

namespace app_lib::companion_core::korvel_browser {

namespace fs = std::filesystem;
using launch::Purpose;

std::expected<void, std::string> open_for_user() {
  auto dir = korvel_browser_dir();
  if (!dir) return std::unexpected(std::string(launch::kNoDataDir));
  auto opened = launch::open(*dir, Purpose::User);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

std::expected<void, std::string> open_start_page() {
  auto dir = korvel_browser_dir();
  if (!dir) return std::unexpected(std::string(launch::kNoDataDir));
  auto started = launch::start_browser(*dir, Purpose::User, launch::start_page_address(*dir, Purpose::User));
  if (!started) return std::unexpected(started.error());
  return {};
}

std::expected<void, std::string> open_url_in_korvel_browser(const std::string& address) {
  auto dir = korvel_browser_dir();
  if (!dir) return std::unexpected(std::string(launch::kNoDataDir));
  auto opened = launch::open_url(*dir, address);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

std::expected<std::string, std::string> open_for_agent(const fs::path& data_folder) {
  auto started =
      launch::start_browser(data_folder, Purpose::Agent, launch::start_page_address(data_folder, Purpose::Agent));
  if (!started) return std::unexpected(started.error());
  return started->app_name;
}

std::expected<std::string, std::string> start_and_open(const shell::App& app) {
  start_bridge(app);
  auto dir = korvel_browser_dir();
  if (!dir) return std::unexpected(std::string(launch::kNoDataDir));
  return launch::open(*dir, Purpose::User);
}

ExtensionState korvel_profile_extension_state() {
  auto dir = korvel_browser_dir();
  if (!dir) return ExtensionState::absent;
  const auto s = launch::setting();
  const std::vector<std::string_view> ids(s.extension_ids.begin(), s.extension_ids.end());
  return profile_extension_state(*dir / "profile", ids);
}

bool korvel_profile_ready() {
  if (!korvel_browser_dir()) return false;
  return extension_connected_recorded() && korvel_profile_extension_state() == ExtensionState::on;
}

}  // namespace app_lib::companion_core::korvel_browser
