#pragma once
// The program's own pointer: points of the global desktop turned into pointer events, clicks with
// the left or right button, pointer moves and presses, drags along a path with the left button
// held, and the check that a target point lies on another application's window. Every event
// leaves through windows_desktop_control::send_input; each click, move, press or release is one
// injection, so nothing of the user's can come between its events.
//
// Points are global pixels (X11 root coordinates), which is what the X server's pointer takes:
// a point is rounded (halves away from zero) and held inside the virtual screen (the union of the
// displays), where the pointer can go.
//
// Threads: every entry blocks its caller (a drag for about its duration, in the desktop's time).
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "app_lib/companion_core/desktop_actions/pointer_params.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_input_windows {

using desktop_actions::ClickButton;
using desktop_actions::GlobalPoint;
using platform::desktop::Desktop;

enum class PointerStep : std::uint8_t { press, move, release };
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The pixel the pointer goes to for a global point; "click coordinates must be finite" or "the
// virtual screen has no usable size".
std::expected<platform::desktop::Point, std::string> to_screen_point(Desktop& desktop, double x, double y);
// A move, then for press a left press and for release a left release, in one injection.
std::expected<void, std::string> move_pointer(Desktop& desktop, double x, double y, PointerStep step);
// A move and one or two clicks of the button, in one injection ("click_count must be 1 or 2").
std::expected<void, std::string> click_at_point(Desktop& desktop, double x, double y, ClickButton button,
                                                std::uint8_t click_count);

struct PointWindow {
  std::uint32_t pid = 0;
  platform::desktop::WindowHandle window = 0;
  friend bool operator==(const PointWindow&, const PointWindow&) = default;
};
// The window under the point and its process; refused when none is there, it has no process or it
// is one of the program's own windows.
std::expected<PointWindow, std::string> check_point(Desktop& desktop, double x, double y);
// The window under the first point, when every point is on that same window and it is not the
// program's.
std::expected<PointWindow, std::string> check_drag_window(Desktop& desktop, std::span<const GlobalPoint> points);
// Presses at the first point, moves along the resampled path about every 16 ms and releases
// (always, where the pointer got to). "foreground drag was cancelled" when the flag is set
// between steps.
std::expected<void, std::string> drag(Desktop& desktop, std::span<const GlobalPoint> points, std::uint64_t duration_ms,
                                      const CancelFlag& cancel);

}  // namespace app_lib::companion_core::desktop_input_windows
