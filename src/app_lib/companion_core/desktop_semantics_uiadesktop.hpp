#pragma once
// The desktop itself as a window (window id "desktop"): its icon list. This desktop has no icon
// list window that its accessibility service exposes, so the list is never available here.
#include <expected>
#include <string>
#include <string_view>

#include "app_lib/windows_desktop_windows.hpp"

namespace app_lib::companion_core::desktop_semantics_uiadesktop {

inline constexpr std::string_view kDesktopId = "desktop";
inline constexpr std::string_view kNoIconList = "the desktop icon list is not available";

std::expected<windows_desktop_windows::ListedWindow, std::string> find_desktop_icon_list(platform::desktop::Desktop& desktop);

}  // namespace app_lib::companion_core::desktop_semantics_uiadesktop
