#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/windows_browser_tabs/tab_strip.hpp"
#include "app_lib/windows_desktop_windows.hpp"

namespace app_lib::desktop_browser_tabs_windows {

// The listed window whose handle's low 32 bits are `handle`; the listing's error, or "that point is
// not on an application window".
std::expected<windows_desktop_windows::ListedWindow, std::string> window_for_handle(platform::desktop::Desktop& desktop,
                                                                                   std::uint64_t handle);

// ---- the tabs of the user's browsers (get_browser_tabs, activate_browser_tab) ----
// Blocking (the blocking pool); each call opens its own accessibility reader.

struct BrowserWindowTabs {
  std::uint32_t window_number = 0;
  std::string window_title;
  std::vector<windows_browser_tabs::BrowserTab> tabs;
};
struct AppTabListing {
  std::vector<BrowserWindowTabs> windows;
  std::vector<platform::desktop::WindowHandle> handles;
  std::vector<std::string> errors;
  bool truncated = false;
};

// A listed window belongs to the browser of that name: its application name is the name, or the
// browser's window class on this desktop ("Google-chrome", "Microsoft-edge", "Brave-browser").
bool window_of_browser(std::string_view browser_name, std::string_view app_name);
// One listing per name, in order; the reader's or the window list's error.
std::expected<std::vector<AppTabListing>, std::string> list_tabs(platform::desktop::Desktop& desktop,
                                                                 const std::vector<std::string>& names);
AppTabListing tabs_of_app(platform::desktop::AccessibilityReader& reader, std::string_view name,
                          const std::vector<windows_desktop_windows::ListedWindow>& windows);

struct TabActivation {
  std::string expected_title;
  std::string execution_id;
  std::string tab_id;
  std::string app_name;
  std::uint64_t position = 0;
  platform::desktop::WindowHandle window = 0;
};
// The execution's cursor control was stopped: its refusal text; nothing when it may go on.
using PausedCheck = std::function<std::optional<std::string>(const std::string& execution_id)>;
std::expected<nlohmann::json, std::string> activate_tab(platform::desktop::Desktop& desktop, const TabActivation& input,
                                                        const PausedCheck& paused);

}  // namespace app_lib::desktop_browser_tabs_windows
