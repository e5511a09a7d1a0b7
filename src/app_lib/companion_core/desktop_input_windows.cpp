#include "app_lib/companion_core/desktop_input_windows.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "app_lib/windows_desktop_windows.hpp"

namespace app_lib::companion_core::desktop_input_windows {

namespace {

std::int32_t to_i32(double v) { return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0)); }

}  // namespace

std::expected<PointWindow, std::string> check_point(Desktop& desktop, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(std::string("desktop target coordinates must be finite"));
  auto under = windows_desktop_windows::process_under_point(desktop, to_i32(x), to_i32(y));
  if (!under) return std::unexpected(std::move(under.error()));
  // Listed windows are top-level already: the window itself is its root.
  if (under->pid == static_cast<std::uint32_t>(::getpid()))
    return std::unexpected(std::string("the point is on a Korvel window"));
  return PointWindow{under->pid, under->window};
}

}  // namespace app_lib::companion_core::desktop_input_windows
