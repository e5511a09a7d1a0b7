#include "app_lib/desktop_browser_tabs_windows.hpp"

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

}  // namespace app_lib::desktop_browser_tabs_windows
