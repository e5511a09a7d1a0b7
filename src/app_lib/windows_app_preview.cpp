#include "app_lib/windows_app_preview.hpp"

#include <filesystem>

#include "app_lib/companion_core/korvel_browser/browser_id.hpp"
#include "app_lib/companion_core/korvel_browser/catalogue.hpp"

namespace app_lib::windows_app_preview {

std::expected<nlohmann::ordered_json, std::string> preview_worker(
    windows_desktop_windows::Desktop& desktop, const windows_desktop_windows::AppServices& services,
    std::optional<std::string_view> hint, std::string_view own_identifier,
    const windows_desktop_windows::ExecutionTarget& target) {
  auto candidate = windows_desktop_windows::app_icon_and_preview(desktop, services, hint, own_identifier, target);
  if (!candidate) return std::unexpected(candidate.error());
  auto url = windows_desktop_windows::icon_data_url(candidate->icon_source);
  if (!url) return std::unexpected("application icon is unavailable for " + candidate->app_name);
  nlohmann::ordered_json out;
  out["appName"] = candidate->app_name;
  out["bundleId"] = candidate->bundle;
  out["iconDataUrl"] = *url;
  return out;
}

std::expected<std::string, std::string> browser_icon_worker(const windows_desktop_windows::AppServices& services,
                                                            std::string_view browser_id) {
  namespace kb = companion_core::korvel_browser;
  auto id = kb::parse_browser_id(browser_id);
  if (!id) return std::unexpected("unknown variant `" + std::string(browser_id) + "`");
  const auto& row = kb::descriptor(*id);
  const auto folders = services.folders();
  const auto entries = platform::desktop::installed_entries(folders);
  const platform::desktop::InstalledEntry* found = nullptr;
  for (const auto& e : entries) {
    auto argv = platform::desktop::exec_arguments(*e.entry.exec, e.entry.name, "", e.path.string());
    if (!argv) continue;
    const std::string program = std::filesystem::path(argv->front()).filename().string();
    for (auto exe : row.linux_executables) {
      if (std::filesystem::path(exe).filename().string() == program) found = &e;
    }
    if (found) break;
  }
  if (!found) {
    for (const auto& e : entries) {
      if (kb::ascii_equal_ignoring_case(e.entry.name, row.app_name)) {
        found = &e;
        break;
      }
    }
  }
  if (!found) return std::unexpected(std::string(row.short_name) + " is not installed");
  std::optional<std::string> url;
  if (found->entry.icon) {
    if (auto icon = platform::desktop::find_icon(folders, *found->entry.icon)) url = windows_desktop_windows::icon_data_url(icon->string());
  }
  if (!url) return std::unexpected("application icon is unavailable for " + std::string(row.short_name));
  return *url;
}

}  // namespace app_lib::windows_app_preview
