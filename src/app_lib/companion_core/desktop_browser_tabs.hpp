#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/browser_tabs.hpp"
#include "app_lib/desktop_browser_tabs_windows.hpp"

namespace app_lib::companion_core::desktop_browser_tabs {

// Appends two lower-case hexadecimal digits per byte to `out`.
void hex_encode(std::string_view bytes, std::string& out);
// The SHA-256 digest of `first` followed by `second`, as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view first, std::string_view second);

// The listing of one browser: one object per window {window_index, window_title, tabs}, each tab
// {index, active, url, title}.
nlohmann::json tabs_json(const std::vector<windows_browser_tabs::BrowserTab>& tabs);
nlohmann::json windows_json(const desktop_browser_tabs_windows::BrowserWindowTabs& window);
nlohmann::json tabs_result(const std::vector<desktop_browser_tabs_windows::BrowserWindowTabs>& windows);

// get_browser_tabs's browser names: the given app when it is one of the three, else the
// unsupported-browser text; all three without one. "window_title requires app Arc on macOS"
// when a window title is given.
std::expected<std::vector<std::string>, std::string> browser_names(const std::optional<std::string>& app,
                                                                   const std::optional<std::string>& window_title);
// get_browser_tabs's answer {browsers, errors, note, truncated}; with an owner, each listed tab
// is given its identity in `registry`.
nlohmann::json browser_tabs_answer(const std::vector<std::string>& names,
                                   const std::vector<desktop_browser_tabs_windows::AppTabListing>& listings,
                                   const std::optional<desktop_actions::ExecutionOwner>& owner,
                                   desktop_actions::TabRegistry& registry);

}  // namespace app_lib::companion_core::desktop_browser_tabs
