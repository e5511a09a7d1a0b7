#include "app_lib/desktop_keys_windows.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app_lib/desktop_browser_tabs_windows.hpp"
#include "app_lib/windows_desktop_control.hpp"

namespace app_lib::desktop_keys_windows {

std::expected<platform::desktop::WindowHandle, std::string> system_key_target(platform::desktop::Desktop& desktop) {
  auto front = desktop.foreground_window();
  if (!front) return std::unexpected(std::string("nothing is in front to take a system-wide shortcut"));
  // The foreground window is a top-level window already (its own root).
  auto window = desktop_browser_tabs_windows::window_for_handle(desktop, *front);
  if (!window) {
    return std::unexpected(std::string(
        "the window in front could not be identified, so no system-wide key was sent; bring the user's app forward "
        "with desktop_interact open:{app} first"));
  }
  if (windows_desktop_control::refuse_own_window(*window)) {
    return std::unexpected(std::string(
        "Korvel is in front, so a system-wide shortcut would go to Korvel; bring the user's app forward with "
        "desktop_interact open:{app} first"));
  }
  if (is_sensitive_app(window->app_name)) {
    return std::unexpected(fmt::format(
        "{} is in front, and Korvel sends no system-wide shortcut while a system or security-sensitive app has the "
        "keyboard",
        window->app_name));
  }
  return *front;
}

bool is_sensitive_app(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "iterm", "iterm2", "terminal", "1password", "passwords", "automator", "installer", "loginwindow",
      "windowserver", "securityagent", "script editor", "systemuiserver", "system settings", "keychain access",
      "notification center"};
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  if (lower == "korvel-desktop" || lower.starts_with("korvel")) return true;
  return std::ranges::find(kNames, lower) != kNames.end();
}

}  // namespace app_lib::desktop_keys_windows
