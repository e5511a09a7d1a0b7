#include "app_lib/desktop_apps_windows.hpp"

#include <map>

#include "app_lib/claude_app_process.hpp"
#include "app_lib/companion_core/desktop_app_windows.hpp"
#include "app_lib/lib/app_candidates.hpp"

namespace app_lib::desktop_apps_windows {

namespace wdw = windows_desktop_windows;

std::vector<AppRecord> rank_app_candidates(wdw::Desktop& desktop, const wdw::AppServices& services,
                                           const std::vector<wdw::InstalledApp>& apps, std::string_view query) {
  const std::string q = claude_app_process::lower_unicode(query);
  std::map<std::string, std::string> paths;
  for (const auto& e : platform::desktop::installed_entries(services.folders())) paths[e.id] = e.path.string();
  std::vector<AppRecord> by_name, by_id;
  for (const auto& app : apps) {
    const std::string path = paths.count(app.app_id) ? paths[app.app_id] : std::string();
    AppRecord record{app.name, app.app_id, path, false};
    if (claude_app_process::lower_unicode(app.name).find(q) != std::string::npos) {
      by_name.push_back(std::move(record));
    } else if (claude_app_process::lower_unicode(app.app_id).find(q) != std::string::npos ||
               claude_app_process::lower_unicode(path).find(q) != std::string::npos) {
      by_id.push_back(std::move(record));
    }
  }
  by_name.insert(by_name.end(), by_id.begin(), by_id.end());
  for (auto& record : by_name) {
    record.is_running = !companion_core::desktop_app_windows::list_app_windows(desktop, services, *record.bundle_id).empty();
  }
  return by_name;
}

std::expected<std::vector<AppRecord>, std::string> find_apps(wdw::Desktop& desktop, const wdw::AppServices& services,
                                                             std::string_view query, std::size_t limit) {
  auto apps = wdw::installed_apps(services);
  if (!apps) return std::unexpected(apps.error());
  auto ranked = rank_app_candidates(desktop, services, *apps, query);
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

std::expected<std::string, std::string> resolve_app_name(wdw::Desktop& desktop, const wdw::AppServices& services,
                                                         std::string_view name) {
  auto apps = wdw::installed_apps(services);
  if (!apps) return std::unexpected(apps.error());
  auto ranked = rank_app_candidates(desktop, services, *apps, name);
  auto chosen = lib::choose_app_by_name(ranked, claude_app_process::lower_unicode(name),
                                        [&](std::size_t i) { return ranked[i].is_running; });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return ranked[*chosen].bundle_id.value_or("");
}

}  // namespace app_lib::desktop_apps_windows
