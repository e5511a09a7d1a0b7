#pragma once
// What a capture of one window needs to know: the windows on screen as capture records, the area
// of a window joined with its application's touching windows above it (clipped to its display),
// the resolution of window ids and handles into capture targets, and the pre-action window sets.
// Blocking; callers run these on blocking threads.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app_lib/companion_core/desktop_window_capture_windows.hpp"

namespace app_lib::companion_core::desktop_window_capture {

using desktop_window_capture_windows::CaptureWindowRecord;
using platform::desktop::Desktop;

inline constexpr std::string_view kWindowGone = "capture_window_gone: the captured window is closed, minimized or off screen";
inline constexpr std::string_view kNoWindowSet = "no pre-action window set was recorded for this window";

struct DisplayRect {
  std::uint32_t id = 0;
  double left = 0, top = 0, width = 0, height = 0;
};

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct WindowCaptureArea {
  std::vector<std::uint32_t> handles;
  std::uint64_t pid = 0;
  double x = 0, y = 0, width = 0, height = 0;
  Frame window_frame;
  std::uint32_t display_id = 0;
  friend bool operator==(const WindowCaptureArea&, const WindowCaptureArea&) = default;
};

// A window's native identity: its process id and the low 32 bits of its handle.
struct NativeTarget {
  std::int32_t pid = 0;
  std::uint32_t handle = 0;
};
using CaptureTarget = std::variant<NativeTarget, std::string>;

struct PostActionWindowCheck {
  std::string window_id;
  std::vector<std::uint32_t> handles;
  WindowCaptureArea area;
  std::uint64_t pid = 0;
  std::uint32_t handle = 0;
};

std::expected<std::vector<CaptureWindowRecord>, std::string> list_capture_windows(Desktop& desktop);
std::expected<WindowCaptureArea, std::string> check_captured_window(const std::vector<CaptureWindowRecord>& records,
                                                                   std::uint64_t pid, std::uint32_t handle,
                                                                   const std::vector<DisplayRect>& displays);
std::expected<std::pair<std::uint64_t, std::uint32_t>, std::string> resolve_window_id(Desktop& desktop,
                                                                                     std::string_view id);
std::expected<std::string, std::string> resolve_window_handle(Desktop& desktop, std::uint32_t handle);
std::expected<WindowCaptureArea, std::string> locate_window_capture(Desktop& desktop, std::string_view id,
                                                                   const std::vector<DisplayRect>& displays);
void record_window_set(Desktop& desktop, std::string_view key, std::uint64_t pid, std::uint32_t handle);
std::expected<PostActionWindowCheck, std::string> check_window_set(Desktop& desktop, const CaptureTarget& target,
                                                                  std::string_view key,
                                                                  const std::vector<DisplayRect>& displays);

}  // namespace app_lib::companion_core::desktop_window_capture
