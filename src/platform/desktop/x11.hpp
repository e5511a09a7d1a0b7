#pragma once
// The real desktop on an X11 display (Xvfb, Xorg, or XWayland for X11 clients):
// - windows and the foreground from the EWMH window manager's properties on the root window
//   (_NET_CLIENT_LIST_STACKING, _NET_ACTIVE_WINDOW, _NET_WM_PID, _NET_WM_STATE, _NET_WM_WINDOW_TYPE,
//   _NET_WM_DESKTOP, _NET_FRAME_EXTENTS), activation and moves through the window manager's
//   client messages (_NET_ACTIVE_WINDOW, _NET_MOVERESIZE_WINDOW, WM_CHANGE_STATE);
// - displays from XRandR's monitors and the work area from _NET_WORKAREA;
// - the pointer through QueryPointer and XTest; input idle time through the screen-saver extension;
// - the focused element through the AT-SPI2 accessibility bus (over D-Bus).
// Requests of one reading are sent together and their replies read afterwards, so a listing costs
// a few round trips however many windows there are. Windows of Wayland-native clients (outside
// XWayland) are not visible to X11 and are never listed.
#include <expected>
#include <memory>
#include <string>

#include "platform/desktop/desktop.hpp"

namespace platform::desktop {

// Opens the display (for example ":1"); an error text when it cannot be opened or has no EWMH
// window manager yet is still fine (the window list then fails with the reason).
std::expected<std::shared_ptr<Desktop>, std::string> open_x11(const std::string& display);

// The focused element through AT-SPI2 (accessibility.cpp): the focused element of the active
// window of the application whose process is `pid` (any application when none). An application
// that marks none of its windows active (GTK 4 under some window managers) has its window named
// `title` (the foreground window's) looked at instead.
std::expected<std::unique_ptr<Element>, std::pair<Desktop::FocusError, std::string>> atspi_focused_element(
    std::optional<std::uint32_t> pid, std::optional<std::string> title = std::nullopt);

}  // namespace platform::desktop
