#include "app_lib/windows_capture_exclusion.hpp"

#include <limits>
#include <utility>

#include "base/log.hpp"

namespace app_lib::windows_capture_exclusion {

std::mutex& capture_exclusion_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

CaptureExclusionGuard::CaptureExclusionGuard(platform::desktop::Desktop* desktop, std::unique_lock<std::mutex> lock,
                                             bool keep_visible)
    : desktop_(desktop), lock_(std::move(lock)), keep_(keep_visible) {}

CaptureExclusionGuard::~CaptureExclusionGuard() { restore_own_windows(); }

void CaptureExclusionGuard::restore_own_windows() {
  auto hidden = std::exchange(hidden_, {});
  for (auto window : hidden) {
    if (!desktop_ || !desktop_->window_exists(window)) continue;
    if (auto shown = desktop_->show_after_capture(window); !shown)
      base::log::error(kLogTarget, "capture: could not un-hide a Korvel window afterwards: {}", shown.error());
  }
  if (lock_.owns_lock()) lock_.unlock();
}

CaptureExclusionGuard exclude_own_windows(platform::desktop::Desktop& desktop, bool keep_visible) {
  CaptureExclusionGuard guard(&desktop, std::unique_lock(capture_exclusion_lock()), keep_visible);
  if (keep_visible) return guard;
  auto own = desktop.own_capture_windows();
  if (!own) {
    base::log::warn(kLogTarget, "capture: could not enumerate Korvel's own windows: {}", own.error());
    return guard;
  }
  for (auto window : *own) {
    if (auto hidden = desktop.hide_for_capture(window)) {
      guard.add_hidden(window);
    } else {
      base::log::warn(kLogTarget, "capture: a Korvel window could not be hidden: {}", hidden.error());
    }
  }
  if (!guard.hidden().empty()) desktop.await_repaint();
  return guard;
}

std::expected<screenshot_encoding::CapturedImage, std::string> grab_screen_pixels(platform::desktop::Desktop& desktop,
                                                                                 std::int32_t x, std::int32_t y,
                                                                                 std::int32_t width,
                                                                                 std::int32_t height) {
  if (width <= 0 || height <= 0) {
    return std::unexpected("cannot capture a " + std::to_string(width) + "x" + std::to_string(height) +
                           " region: both sides must be positive");
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  platform::desktop::Rect area{x, y, static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{x} + width, kMax)),
                               static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{y} + height, kMax))};
  auto pixels = desktop.grab_pixels(area);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  return screenshot_encoding::CapturedImage{std::move(pixels->pixels), pixels->width, pixels->height};
}

}  // namespace app_lib::windows_capture_exclusion
