#pragma once
// Which top-level window each pointer step of a "presentation.sequence" acts on, settled before
// any pointer moves: the windows the agent saw in its captures must still be there and the same
// size (their contexts follow a move), a step never names another window than its capture shows,
// and every pointer step gets `_expected_native_target` = [pid, handle] from its window id or,
// naming none, from the window under its capture point, which the capture must have shown. Each
// resolved target's pre-action window set is recorded for the execution.
//
// Threads: `resolve_target` is a task of the asynchronous runtime; it holds no lock and runs
// every desktop lookup as one blocking-pool job at a time, so contexts and steps are handled in
// order. The other functions are pure and run anywhere.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_window_capture.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_window_target {

using desktop_window_capture::NativeTarget;

inline constexpr std::string_view kWindowGone = desktop_window_capture::kWindowGone;
inline constexpr std::string_view kWindowResized =
    "capture_window_resized: the captured window changed size; capture it again";
inline constexpr std::string_view kNoOrigin = "capture context has no origin";
inline constexpr std::string_view kTargetConflict = "expected_window_id conflicts with semantic_target.window_id";
inline constexpr std::string_view kNeedsWindow =
    "Visual desktop input needs a window: name it on the desktop_interact call with window_id, app or tab";
inline constexpr std::string_view kNoGeometry = "the capture has no usable geometry";
inline constexpr std::string_view kAdvice =
    "send window_id from look state, or capture that window (look screenshot with window_id) and aim at the new "
    "capture";

// A captured window's frame now, in the units of its stored frame (physical pixels divided by
// the scale of the display holding the frame's centre).
struct CurrentWindowGeometry {
  double x = 0, y = 0, width = 0, height = 0;
  double scale_factor = 1.0;
  std::uint32_t display_id = 0;
};

// The global point behind a step's capture point and the windows its capture showed.
struct CapturePointLocation {
  std::string capture_id;
  std::vector<std::pair<std::int32_t, std::uint32_t>> shown_windows;
  double x = 0, y = 0;
};

boost::asio::awaitable<std::expected<void, std::string>> resolve_target(
    nlohmann::json& event, std::shared_ptr<platform::desktop::Desktop> desktop);

std::expected<void, std::string> follow_captured_window(nlohmann::json& context,
                                                        const std::optional<CurrentWindowGeometry>& geometry);
std::expected<void, std::string> capture_target(nlohmann::json& event, const nlohmann::json& contexts);
bool is_plain_left_click(const nlohmann::json& step);

std::expected<CapturePointLocation, std::string> locate_capture_point(const nlohmann::json& step,
                                                                      const nlohmann::json& contexts);
std::expected<NativeTarget, std::string> window_for_visual_input(const CapturePointLocation& location,
                                                                 const std::expected<NativeTarget, std::string>& under);
// The window check at a capture point (blocking): the window under the point, accepted only when
// the capture showed it; its pre-action window set is then recorded under `execution_id`.
std::expected<NativeTarget, std::string> check_capture_point_window(platform::desktop::Desktop& desktop,
                                                                    const CapturePointLocation& location,
                                                                    const std::string& execution_id);

}  // namespace app_lib::companion_core::desktop_window_target
