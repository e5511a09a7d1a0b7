#include "app_lib/desktop_browser_tabs_windows.hpp"

#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_ui_tree.hpp"

namespace app_lib::desktop_browser_tabs_windows {

std::expected<windows_desktop_windows::ListedWindow, std::string> window_for_handle(platform::desktop::Desktop& desktop,
                                                                                   std::uint64_t handle) {
  auto windows = windows_desktop_windows::list_windows(desktop);
  if (!windows) return std::unexpected(windows.error());
  for (auto& w : *windows) {
    if (static_cast<std::uint32_t>(w.hwnd) == static_cast<std::uint32_t>(handle)) return std::move(w);
  }
  return std::unexpected(std::string("that point is not on an application window"));
}

bool window_of_browser(std::string_view browser_name, std::string_view app_name) {
  if (app_name == browser_name) return true;
  struct Class {
    std::string_view browser, window_class;
  };
  static constexpr Class kClasses[] = {
      {"Google Chrome", "Google-chrome"}, {"Microsoft Edge", "Microsoft-edge"}, {"Brave Browser", "Brave-browser"}};
  for (const auto& c : kClasses) {
    if (c.browser == browser_name && c.window_class == app_name) return true;
  }
  return false;
}

AppTabListing tabs_of_app(platform::desktop::AccessibilityReader& reader, std::string_view name,
                          const std::vector<windows_desktop_windows::ListedWindow>& windows) {
  AppTabListing listing;
  for (const auto& w : windows) {
    if (!window_of_browser(name, w.app_name)) continue;
    auto strip = windows_browser_tabs::tab_strip(reader, w.hwnd);
    if (!strip) {
      listing.errors.push_back("window " + std::to_string(w.window_number) + ": " + strip.error());
      continue;
    }
    listing.truncated = listing.truncated || strip->truncated;
    if (strip->tabs.empty()) continue;
    listing.handles.push_back(w.hwnd);
    listing.windows.push_back(BrowserWindowTabs{w.window_number, w.title, std::move(strip->tabs)});
  }
  return listing;
}

std::expected<std::vector<AppTabListing>, std::string> list_tabs(platform::desktop::Desktop& desktop,
                                                                 const std::vector<std::string>& names) {
  auto reader = windows_ui_tree::create_automation(desktop, 500);
  if (!reader) return std::unexpected(reader.error());
  auto windows = windows_desktop_windows::list_windows(desktop);
  if (!windows) return std::unexpected(windows.error());
  std::vector<AppTabListing> out;
  for (const auto& name : names) out.push_back(tabs_of_app(**reader, name, *windows));
  return out;
}

std::expected<nlohmann::json, std::string> activate_tab(platform::desktop::Desktop& desktop, const TabActivation& input,
                                                        const PausedCheck& paused) {
  auto window = window_for_handle(desktop, input.window);
  if (!window || !window_of_browser(input.app_name, window->app_name)) {
    return std::unexpected(std::string("tab_changed: that browser window is closed; list tabs again"));
  }
  std::optional<platform::desktop::WindowHandle> front = desktop.foreground_window();
  // The foreground window up to its root owner.
  for (int i = 0; front && i < 16; ++i) {
    auto facts = desktop.window_facts(*front);
    if (!facts || !facts->owner) break;
    front = *facts->owner;
  }
  auto reader = windows_ui_tree::create_automation(desktop, 500);
  if (!reader) return std::unexpected(reader.error());
  auto switched = windows_browser_tabs::switch_tab(desktop, **reader, window->hwnd, input.position, input.expected_title);
  if (!switched) return std::unexpected(switched.error());
  if (paused) {
    if (auto refusal = paused(input.execution_id)) return std::unexpected(*refusal);
  }
  auto focused = windows_desktop_control::focus_window_by_id(desktop, windows_desktop_control::window_id_text(*window));
  if (!focused) return std::unexpected(focused.error());
  const bool focus_changed = front == window->hwnd ? *switched : true;
  return nlohmann::json{{"status", "ok"},
                        {"lane", "app_native"},
                        {"moves_system_cursor", false},
                        {"focus_changed", focus_changed},
                        {"verification_level", "direct"},
                        {"tab_id", input.tab_id},
                        {"app", input.app_name},
                        {"window_id", *focused},
                        {"tab_activated", true},
                        {"verification", {{"status", "browser_tab_selection_confirmed"}}}};
}

}  // namespace app_lib::desktop_browser_tabs_windows
