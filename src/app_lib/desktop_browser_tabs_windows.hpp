#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "app_lib/windows_desktop_windows.hpp"

namespace app_lib::desktop_browser_tabs_windows {

// The listed window whose handle's low 32 bits are `handle`; the listing's error, or "that point is
// not on an application window".
std::expected<windows_desktop_windows::ListedWindow, std::string> window_for_handle(platform::desktop::Desktop& desktop,
                                                                                   std::uint64_t handle);

}  // namespace app_lib::desktop_browser_tabs_windows
