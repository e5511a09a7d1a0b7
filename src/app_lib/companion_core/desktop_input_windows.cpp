#include "app_lib/companion_core/desktop_input_windows.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "app_lib/companion_core/desktop_drag_path.hpp"
#include "app_lib/desktop_browser_tabs_windows.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_desktop_control_input.hpp"
#include "app_lib/windows_desktop_windows.hpp"

namespace app_lib::companion_core::desktop_input_windows {

namespace {

using platform::desktop::ButtonInput;
using platform::desktop::InputEvent;
using platform::desktop::PointerButton;
using platform::desktop::PointerMove;

std::int32_t saturate(double v) {
  const double r = std::round(v);  // halves away from zero
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

}  // namespace

std::expected<platform::desktop::Point, std::string> to_screen_point(Desktop& desktop, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(std::string("click coordinates must be finite"));
  const auto monitors = desktop.monitors();
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& f = monitors[i].frame;
    if (i == 0) {
      left = f.left, top = f.top, right = f.right, bottom = f.bottom;
    } else {
      left = std::min<std::int64_t>(left, f.left), top = std::min<std::int64_t>(top, f.top);
      right = std::max<std::int64_t>(right, f.right), bottom = std::max<std::int64_t>(bottom, f.bottom);
    }
  }
  if (right - left < 2 || bottom - top < 2) return std::unexpected(std::string("the virtual screen has no usable size"));
  const auto px = std::clamp<std::int64_t>(saturate(x), left, right - 1);
  const auto py = std::clamp<std::int64_t>(saturate(y), top, bottom - 1);
  return platform::desktop::Point{static_cast<std::int32_t>(px), static_cast<std::int32_t>(py)};
}

std::expected<void, std::string> move_pointer(Desktop& desktop, double x, double y, PointerStep step) {
  auto point = to_screen_point(desktop, x, y);
  if (!point) return std::unexpected(point.error());
  std::vector<InputEvent> events{PointerMove{*point}};
  if (step == PointerStep::press) events.emplace_back(ButtonInput{PointerButton::Left, true});
  if (step == PointerStep::release) events.emplace_back(ButtonInput{PointerButton::Left, false});
  return windows_desktop_control::send_input(desktop, events);
}

std::expected<void, std::string> click_at_point(Desktop& desktop, double x, double y, ClickButton button,
                                                std::uint8_t click_count) {
  if (click_count != 1 && click_count != 2) return std::unexpected(std::string("click_count must be 1 or 2"));
  auto point = to_screen_point(desktop, x, y);
  if (!point) return std::unexpected(point.error());
  const auto b = button == ClickButton::right ? PointerButton::Right : PointerButton::Left;
  std::vector<InputEvent> events{PointerMove{*point}};
  for (std::uint8_t i = 0; i < click_count; ++i) {
    events.emplace_back(ButtonInput{b, true});
    events.emplace_back(ButtonInput{b, false});
  }
  return windows_desktop_control::send_input(desktop, events);
}

std::expected<PointWindow, std::string> check_point(Desktop& desktop, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) {
    return std::unexpected(std::string("desktop target coordinates must be finite"));
  }
  auto under = windows_desktop_windows::process_under_point(desktop, saturate(x), saturate(y));
  if (!under) return std::unexpected(under.error());
  // Top-level windows are their own roots here: the listing holds only client windows.
  if (under->pid == static_cast<std::uint32_t>(::getpid())) return std::unexpected(std::string("the point is on a Korvel window"));
  return PointWindow{under->pid, under->window};
}

std::expected<PointWindow, std::string> check_drag_window(Desktop& desktop, std::span<const GlobalPoint> points) {
  if (points.empty()) return std::unexpected(std::string("desktop target coordinates must be finite"));
  auto first = check_point(desktop, points[0].x, points[0].y);
  if (!first) return std::unexpected(first.error());
  for (std::size_t i = 1; i < points.size(); ++i) {
    auto other = check_point(desktop, points[i].x, points[i].y);
    if (!other) return std::unexpected(other.error());
    if (*other != *first) return std::unexpected(std::string("a drag must stay inside one window; this path leaves it"));
  }
  auto listed = desktop_browser_tabs_windows::window_for_handle(desktop, first->window);
  if (!listed) return std::unexpected(listed.error());
  if (auto refusal = windows_desktop_control::refuse_own_window(*listed)) return std::unexpected(*refusal);
  return first;
}

std::expected<void, std::string> drag(Desktop& desktop, std::span<const GlobalPoint> points, std::uint64_t duration_ms,
                                      const CancelFlag& cancel) {
  if (points.empty()) return std::unexpected(std::string("desktop target coordinates must be finite"));
  const std::uint64_t steps = std::max<std::uint64_t>(1, (duration_ms + 15) / 16);
  const std::uint64_t pause = duration_ms / steps;
  const auto path = desktop_drag_path::resample_path(points, static_cast<std::size_t>(steps));
  if (auto pressed = move_pointer(desktop, points[0].x, points[0].y, PointerStep::press); !pressed) return pressed;
  const std::string kCancelled = "foreground drag was cancelled";
  GlobalPoint reached = points[0];
  std::optional<std::string> failure;
  for (const auto& p : path) {
    if (cancelled(cancel)) {
      failure = kCancelled;
      break;
    }
    if (pause > 0) desktop.sleep_for(std::chrono::milliseconds(pause));
    if (cancelled(cancel)) {
      failure = kCancelled;
      break;
    }
    if (auto moved = move_pointer(desktop, p.x, p.y, PointerStep::move); !moved) {
      failure = moved.error();
      break;
    }
    reached = p;
  }
  if (!failure && cancelled(cancel)) failure = kCancelled;
  const GlobalPoint at = failure ? reached : points.back();
  auto released = move_pointer(desktop, at.x, at.y, PointerStep::release);
  if (failure) return std::unexpected(*failure);
  return released;
}

}  // namespace app_lib::companion_core::desktop_input_windows
