#pragma once
// Pointer input at a global desktop point: which top-level window is under the point.
// Blocking (round trips to the desktop); run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_input_windows {

struct PointTarget {
  std::int32_t pid = 0;
  std::uint32_t handle = 0;  // the low 32 bits of the root window's handle
  friend bool operator==(const PointTarget&, const PointTarget&) = default;
};

// The top-level window under (x, y) (a dialog is a top-level window of its own). Errors: "desktop target
// coordinates must be finite", "no window is under that point", "the window under that point has
// no process", "the point is on a Korvel window".
std::expected<PointTarget, std::string> check_point(platform::desktop::Desktop& desktop, double x, double y);

}  // namespace app_lib::companion_core::desktop_input_windows
