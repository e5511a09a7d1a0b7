#pragma once
// The capture exclusion lock and the screen pixel grab that every screenshot and every recording
// frame goes through. The lock is process-wide: two grabs never interleave, and a screenshot that
// keeps the program's own windows out of its picture holds it for the whole grab.
//
// The program's own windows are headless pages of its shell here: nothing of them is drawn on
// the desktop, so excluding them from a capture changes no pixel and the guard only holds the lock.
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "app_lib/screenshot_encoding.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::windows_capture_exclusion {

// Holds the capture exclusion lock until it ends (also when the program's windows stay visible).
class ExclusionGuard {
 public:
  explicit ExclusionGuard(bool keep_own_windows);
  bool keeps_own_windows() const { return keep_; }

 private:
  std::unique_lock<std::mutex> lock_;
  bool keep_;
};

ExclusionGuard exclude_own_windows(bool keep_own_windows);
// The process-wide lock itself (the recorder takes it around each frame grab).
std::mutex& capture_exclusion_lock();

// The pixels of one rectangle of the desktop (desktop pixels). Errors: "cannot capture a {w}x{h}
// region: both sides must be positive", and the desktop's own texts.
std::expected<screenshot_encoding::CapturedImage, std::string> grab_screen_pixels(platform::desktop::Desktop& desktop,
                                                                                 std::int32_t x, std::int32_t y,
                                                                                 std::int32_t width,
                                                                                 std::int32_t height);

}  // namespace app_lib::windows_capture_exclusion
