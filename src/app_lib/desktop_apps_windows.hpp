#pragma once
// The installed-application workers behind find_apps and open_app by name: the installed list
// ranked against a query, and the one application a name chooses. Blocking (the blocking pool).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/desktop_actions/result_records.hpp"
#include "app_lib/windows_desktop_windows/installed_apps.hpp"

namespace app_lib::desktop_apps_windows {

using companion_core::desktop_actions::AppRecord;

// The applications whose lower-cased name contains the query, then those whose id or entry path
// does, each in list order; those with a window now are running. `path` is the entry file.
std::vector<AppRecord> rank_app_candidates(windows_desktop_windows::Desktop& desktop,
                                           const windows_desktop_windows::AppServices& services,
                                           const std::vector<windows_desktop_windows::InstalledApp>& apps,
                                           std::string_view query);
// The first `limit` candidates.
std::expected<std::vector<AppRecord>, std::string> find_apps(windows_desktop_windows::Desktop& desktop,
                                                             const windows_desktop_windows::AppServices& services,
                                                             std::string_view query, std::size_t limit);
// The candidates for the name, and the one whose lower-cased name or id is the name
// (lib::choose_app_by_name, which also gives the refusals). Its id.
std::expected<std::string, std::string> resolve_app_name(windows_desktop_windows::Desktop& desktop,
                                                         const windows_desktop_windows::AppServices& services,
                                                         std::string_view name);

}  // namespace app_lib::desktop_apps_windows
