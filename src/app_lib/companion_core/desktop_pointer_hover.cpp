#include "app_lib/companion_core/desktop_pointer_hover.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace app_lib::companion_core::desktop_pointer_hover {

using namespace std::chrono_literals;

namespace {
constexpr const char* kCancelled = "foreground hover was cancelled";
constexpr auto kSlice = 25ms;

bool cancelled(const Cancel& cancel) { return cancel && cancel->load(); }

std::int32_t to_pixel(double v) {
  const double r = std::round(v);
  return static_cast<std::int32_t>(std::clamp(r, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}
}  // namespace

std::expected<std::chrono::milliseconds, std::string> hover_dwell(std::optional<std::uint64_t> dwell_ms) {
  if (!dwell_ms) return 400ms;
  if (*dwell_ms < 100 || *dwell_ms > 1500) return std::unexpected(std::string("dwell_ms must be between 100 and 1500"));
  return std::chrono::milliseconds(*dwell_ms);
}

std::expected<void, std::string> hover_foreground(platform::desktop::Desktop& desktop, double x, double y,
                                                  std::chrono::milliseconds dwell, const Cancel& cancel) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(std::string("hover coordinates must be finite"));
  if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
  if (!desktop.move_pointer(platform::desktop::Point{to_pixel(x), to_pixel(y)})) {
    return std::unexpected(std::string("the pointer could not be moved"));
  }
  for (std::chrono::milliseconds slept{0}; slept < dwell;) {
    if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
    const auto slice = std::min<std::chrono::milliseconds>(kSlice, dwell - slept);
    desktop.sleep_for(slice);
    slept += slice;
  }
  if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
  return {};
}

nlohmann::json hover_outcome(double x, double y, std::chrono::milliseconds dwell,
                             std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now,
                             std::string_view input_delivery) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
  return nlohmann::json{{"status", "ok"},
                        {"action", "hover"},
                        {"x", x},
                        {"y", y},
                        {"dwell_ms", dwell.count()},
                        {"pressed", false},
                        {"input_delivery", input_delivery},
                        {"moves_system_cursor", true},
                        {"phase_timings_ms", {{"native_input", std::max<std::int64_t>(0, elapsed)}}}};
}

}  // namespace app_lib::companion_core::desktop_pointer_hover
