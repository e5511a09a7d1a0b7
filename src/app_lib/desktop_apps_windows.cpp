#include "app_lib/desktop_apps_windows.hpp"

#include <set>

#include "app_lib/claude_app_process.hpp"
#include "app_lib/companion_core/desktop_app_windows.hpp"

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
  if (ranked.empty()) return std::unexpected("no app found matching " + std::string(name));
  const std::string wanted = claude_app_process::lower_unicode(name);
  std::vector<const AppRecord*> exact;
  for (const auto& r : ranked) {
    if (claude_app_process::lower_unicode(r.name) == wanted || claude_app_process::lower_unicode(r.path) == wanted) {
      exact.push_back(&r);
    }
  }
  if (!exact.empty()) {
    std::set<std::string> distinct;
    for (const auto* r : exact) distinct.insert(r->path);
    if (distinct.size() == 1) {
      for (const auto* r : exact) {
        if (r->is_running) return *r->bundle_id;
      }
    }
    return *exact.front()->bundle_id;
  }
  return std::unexpected("no app named " + std::string(name) + " exactly; candidates: " +
                         companion_core::desktop_actions::serialize_apps(ranked).dump());
}

}  // namespace app_lib::desktop_apps_windows
