#pragma once
// open_app's answer once the application was started: its window (the wait of
// desktop_app_windows), optionally a wait for a freshly started application's accessibility tree
// to stop growing, and, for a browser window, whether it shows a usable page.
//
// Threads: blocking, on the desktop's clock (the blocking pool). Never fails.
#include <chrono>
#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_app_windows.hpp"
#include "app_lib/companion_core/desktop_browser_ready_windows.hpp"

namespace app_lib::companion_core::desktop_app_tree_settle {

// Keys in byte order.
nlohmann::ordered_json settle_app_tree(platform::desktop::Desktop& desktop, const windows_desktop_windows::AppServices& services,
                               const std::string& app_name, const std::string& app_id,
                               const std::set<std::string>& known_window_ids, bool newly_launched, bool page_steps);
// Polls the window's element count every 150 ms for up to 3 s from `start`: settled once it stays
// unchanged and above 0 for 1 s (300 ms when it is 8 or more).
bool wait_for_tree(platform::desktop::Desktop& desktop, const std::string& window_id,
                   std::chrono::steady_clock::time_point start);
std::expected<std::size_t, std::string> count_tree_elements(platform::desktop::Desktop& desktop, const std::string& window_id);
nlohmann::ordered_json page_json(const desktop_browser_ready_windows::PageReadiness& verdict);
std::string url_without_query(std::string_view text);
// The window's program is a web browser: its windows' application name and whether it is not Firefox.
struct BrowserKind {
  std::string app_name;
  bool not_firefox = true;
};
std::expected<std::optional<BrowserKind>, std::string> window_browser_kind(platform::desktop::Desktop& desktop,
                                                                           const std::string& window_id);

}  // namespace app_lib::companion_core::desktop_app_tree_settle
