#pragma once
// Pointer input at a global desktop point: which top-level window is under the point.
// Blocking (round trips to the desktop); run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_input_windows {

using platform::desktop::Desktop;

struct PointWindow {
  std::uint32_t pid = 0;
  platform::desktop::WindowHandle window = 0;
  friend bool operator==(const PointWindow&, const PointWindow&) = default;
};

// The top-level window under (x, y) (a dialog is a top-level window of its own). Errors: "desktop target
// coordinates must be finite", "no window is under that point", "the window under that point has
// no process", "the point is on a Korvel window".
std::expected<PointWindow, std::string> check_point(Desktop& desktop, double x, double y);

}  // namespace app_lib::companion_core::desktop_input_windows
