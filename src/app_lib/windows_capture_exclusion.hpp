#pragma once
// The capture exclusion lock and the screen pixel grab that every screenshot and every recording
// frame goes through. The lock is process-wide: two grabs never interleave, and a screenshot that
// keeps the program's own windows out of its picture holds it for the whole grab.
//
// The program's own windows: its shell's pages are headless (nothing of them is drawn on the
// desktop), and the X11 windows it maps itself (overlays, pins) are override-redirect windows on
// top of everything. A guard that hides them unmaps those for the length of the grab, so the
// picture shows the desktop under them (an overlay marks exactly where an agent acts, and a
// blacked-out patch there would hide what the agent needs to see); they are mapped again as soon
// as the grab has ended. Managed windows of the program are left in the picture: unmapping one
// would withdraw it from the window manager, which may place and focus it anew.
//
// Threads: the guard is taken and released on the capture worker's thread; the lock is held
// across blocking desktop calls, so captures queue behind each other.
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "app_lib/screenshot_encoding.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::windows_capture_exclusion {

inline constexpr std::string_view kLogTarget = "app_lib::windows_capture_exclusion";

// Holds the capture lock and the windows this guard hid; its end shows them again (once) and
// then releases the lock.
class CaptureExclusionGuard {
 public:
  CaptureExclusionGuard(platform::desktop::Desktop* desktop, std::unique_lock<std::mutex> lock, bool keep_visible);
  ~CaptureExclusionGuard();
  CaptureExclusionGuard(CaptureExclusionGuard&&) noexcept = default;
  CaptureExclusionGuard& operator=(CaptureExclusionGuard&&) = delete;
  bool keeps_own_windows() const { return keep_; }
  const std::vector<platform::desktop::WindowHandle>& hidden() const { return hidden_; }
  void add_hidden(platform::desktop::WindowHandle window) { hidden_.push_back(window); }
  // Shows the hidden windows again (each once) and releases the lock.
  void restore_own_windows();

 private:
  platform::desktop::Desktop* desktop_;
  std::unique_lock<std::mutex> lock_;
  bool keep_;
  std::vector<platform::desktop::WindowHandle> hidden_;
};
using ExclusionGuard = CaptureExclusionGuard;

// Takes the capture lock (waiting for another capture to end), then, unless `keep_visible`,
// hides the program's own on-screen windows. Never fails: what cannot be hidden is logged and
// stays in the picture.
CaptureExclusionGuard exclude_own_windows(platform::desktop::Desktop& desktop, bool keep_visible);
// The process-wide lock itself (the recorder takes it around each frame grab).
std::mutex& capture_exclusion_lock();

// The pixels of one rectangle of the desktop (desktop pixels). Errors: "cannot capture a {w}x{h}
// region: both sides must be positive", and the desktop's own texts.
std::expected<screenshot_encoding::CapturedImage, std::string> grab_screen_pixels(platform::desktop::Desktop& desktop,
                                                                                 std::int32_t x, std::int32_t y,
                                                                                 std::int32_t width,
                                                                                 std::int32_t height);

}  // namespace app_lib::windows_capture_exclusion
