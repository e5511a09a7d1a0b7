#include "app_lib/windows_app_preview.hpp"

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

}  // namespace app_lib::windows_app_preview
