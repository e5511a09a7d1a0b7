#pragma once
// The window filter of the window list and of capture records, one window's capture record, and
// the window listing text that the desktop snapshot reads.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_window_capture_windows {

using platform::desktop::Desktop;
using platform::desktop::WindowFacts;
using platform::desktop::WindowHandle;

// Visible, not a tool or no-activate window, no owner, not the shell, titled.
bool is_app_window(const WindowFacts& facts);
// is_app_window and not cloaked (an unreadable cloak state counts as not cloaked).
bool is_shown_app_window(const WindowFacts& facts);

// Whether the window is shown on a display: none when unknown.
std::optional<bool> window_on_screen(const WindowFacts& facts, bool minimized,
                                     const std::vector<platform::desktop::Monitor>& monitors);

struct CaptureWindowRecord {
  double x = 0, y = 0, width = 0, height = 0;
  std::uint64_t pid = 0;
  std::uint32_t handle = 0;  // the low 32 bits of the window handle
  bool excluded = false;
  bool listed = false;
  friend bool operator==(const CaptureWindowRecord&, const CaptureWindowRecord&) = default;
};
std::optional<CaptureWindowRecord> capture_window_record(WindowHandle window, const WindowFacts& facts,
                                                         std::uint32_t own_pid,
                                                         const std::vector<platform::desktop::Monitor>& monitors);

// One tab-separated line per listed window (fourteen fields, the eleventh empty, ending "false",
// "true"); the listing's error text when it fails.
std::expected<std::string, std::string> window_listing(Desktop& desktop);

}  // namespace app_lib::companion_core::desktop_window_capture_windows
