#include "app_lib/companion_core/korvel_browser/default_browser.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/windows_browser/browser_programs.hpp"
#include "base/text/utf8.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::companion_core::korvel_browser {

namespace fs = std::filesystem;

namespace {

const std::map<std::string, BrowserId, std::less<>> kDesktopEntries = {
    {"google-chrome.desktop", BrowserId::chrome},           {"google-chrome-beta.desktop", BrowserId::chrome_beta},
    {"google-chrome-unstable.desktop", BrowserId::chrome_dev}, {"chromium.desktop", BrowserId::chromium},
    {"chromium-browser.desktop", BrowserId::chromium},      {"microsoft-edge.desktop", BrowserId::edge},
    {"microsoft-edge-beta.desktop", BrowserId::edge_beta},  {"microsoft-edge-dev.desktop", BrowserId::edge_dev},
    {"brave-browser.desktop", BrowserId::brave},            {"brave-browser-beta.desktop", BrowserId::brave_beta},
    {"brave-browser-nightly.desktop", BrowserId::brave_nightly},
};

// The first value of `key` in the [section] of an ini-style file.
std::optional<std::string> ini_value(const fs::path& file, std::string_view section, std::string_view key) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      inside = line == "[" + std::string(section) + "]";
      continue;
    }
    if (!inside || !line.starts_with(key)) continue;
    std::string_view rest = std::string_view(line).substr(key.size());
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    return std::string(rest);
  }
  return std::nullopt;
}

}  // namespace

std::optional<BrowserId> find_browser_by_name(std::string_view name) {
  name = base::text::trim_white_space(name);
  for (const auto& row : catalogue()) {
    if (!row.windows_exe) continue;
    if (ascii_equal_ignoring_case(row.short_name, name) || ascii_equal_ignoring_case(row.app_name, name)) return row.id;
  }
  return std::nullopt;
}

DesktopFolders DesktopFolders::from_environment() {
  DesktopFolders folders;
  const auto& known = platform::known_folders();
  if (auto config = known.get(platform::KnownFolder::RoamingAppData)) folders.config.push_back(*config);
  for (auto& dir : platform::xdg_search_dirs(std::getenv("XDG_CONFIG_DIRS"), {"/etc/xdg"})) folders.config.push_back(dir);
  if (auto data = known.get(platform::KnownFolder::LocalAppData)) folders.data.push_back(*data);
  for (auto& dir : platform::xdg_search_dirs(std::getenv("XDG_DATA_DIRS"), {"/usr/local/share", "/usr/share"}))
    folders.data.push_back(dir);
  return folders;
}

std::optional<std::string> default_browser_entry(const DesktopFolders& folders) {
  std::vector<fs::path> lists;
  for (const auto& dir : folders.config) lists.push_back(dir / "mimeapps.list");
  for (const auto& dir : folders.data) lists.push_back(dir / "applications" / "mimeapps.list");
  for (const auto& list : lists) {
    auto value = ini_value(list, "Default Applications", "x-scheme-handler/https");
    if (!value) value = ini_value(list, "Default Applications", "x-scheme-handler/http");
    if (!value) continue;
    std::string first = value->substr(0, value->find(';'));
    if (!first.empty()) return first;
  }
  return std::nullopt;
}

std::optional<BrowserId> browser_of_entry(const std::string& entry, const DesktopFolders& folders) {
  if (auto known = kDesktopEntries.find(entry); known != kDesktopEntries.end()) return known->second;
  for (const auto& dir : folders.data) {
    auto name = ini_value(dir / "applications" / entry, "Desktop Entry", "Name");
    if (name) return find_browser_by_name(*name);
  }
  return std::nullopt;
}

std::optional<BrowserId> cached_default_browser_id() {
  static std::mutex mutex;
  static std::optional<std::chrono::steady_clock::time_point> looked_at;
  static std::optional<BrowserId> cached;
  {
    std::lock_guard lock(mutex);
    if (looked_at && std::chrono::steady_clock::now() - *looked_at < std::chrono::seconds(30)) return cached;
  }
  // Looked up without the lock (it may run xdg-settings); callers that miss together each look,
  // and the last to finish is kept.
  const auto folders = DesktopFolders::from_environment();
  auto entry = windows_browser::default_browser_entry();
  auto found = entry ? browser_of_entry(*entry, folders) : std::nullopt;
  std::lock_guard lock(mutex);
  cached = found;
  looked_at = std::chrono::steady_clock::now();
  return found;
}

}  // namespace app_lib::companion_core::korvel_browser
