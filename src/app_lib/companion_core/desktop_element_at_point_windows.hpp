#pragma once
// Reading the element under a screen point of another application: the top-level window there
// (looking past this program's own windows, such as its overlay), then, from that window's
// accessible root, the deepest element whose box holds the point, the ancestors read on the way
// and, for a bare element, the labels near it.
//
// Threads: blocking (the blocking pool); each reading opens its own accessibility reader, whose
// calls are bounded to 500 ms, and keeps nothing afterwards.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/companion_core/desktop_element_at_point_chain.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_element_at_point_windows {

using desktop_element_at_point_chain::PointElement;

struct PointReading {
  std::vector<PointElement> chain;  // the element, then up to 4 ancestors, nearest first
  std::vector<std::string> near;
};

// The reading at (x, y), global physical pixels. With `require_process`, an element of another
// process than `expected_process_id` is refused.
std::expected<PointReading, std::string> element_at_point(platform::desktop::Desktop& desktop, double x, double y,
                                                          bool require_process, std::uint32_t expected_process_id,
                                                          bool with_near);

// The topmost shown window holding the point that is not click-through and belongs to a process
// other than this program; none when there is none.
std::optional<platform::desktop::WindowHandle> top_window_under_point(platform::desktop::Desktop& desktop, std::int32_t x,
                                                                      std::int32_t y);
struct WindowUnderPoint {
  platform::desktop::WindowHandle window = 0;
  std::uint32_t pid = 0;
};
// "no window is under that point", "the window under that point has no process".
std::expected<WindowUnderPoint, std::string> process_under_point(platform::desktop::Desktop& desktop, double x, double y);

}  // namespace app_lib::companion_core::desktop_element_at_point_windows
