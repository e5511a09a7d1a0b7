#pragma once
// hover_point: the real pointer rests on a screen point for a short dwell. The dwell is slept in
// slices of at most 25 ms so that a cancellation is noticed within one slice; the pointer is left
// where it was moved.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_pointer_hover {

using Cancel = std::shared_ptr<const std::atomic<bool>>;

// 400 ms without a value; "dwell_ms must be between 100 and 1500" outside 100..1500.
std::expected<std::chrono::milliseconds, std::string> hover_dwell(std::optional<std::uint64_t> dwell_ms);
// Blocking (the blocking pool): moves the pointer to (x, y), then dwells on the desktop's clock.
// "hover coordinates must be finite", "foreground hover was cancelled", or the move's failure.
std::expected<void, std::string> hover_foreground(platform::desktop::Desktop& desktop, double x, double y,
                                                  std::chrono::milliseconds dwell, const Cancel& cancel);
// The outcome; `native_input` is the whole milliseconds from `started` to `now`.
nlohmann::json hover_outcome(double x, double y, std::chrono::milliseconds dwell,
                             std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now,
                             std::string_view input_delivery);

}  // namespace app_lib::companion_core::desktop_pointer_hover
