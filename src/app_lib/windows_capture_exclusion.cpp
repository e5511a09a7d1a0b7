#include "app_lib/windows_capture_exclusion.hpp"

#include <limits>

namespace app_lib::windows_capture_exclusion {

std::mutex& capture_exclusion_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

ExclusionGuard::ExclusionGuard(bool keep_own_windows) : lock_(capture_exclusion_lock()), keep_(keep_own_windows) {}

ExclusionGuard exclude_own_windows(bool keep_own_windows) { return ExclusionGuard(keep_own_windows); }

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
