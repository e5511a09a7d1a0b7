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

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_window_capture_windows.hpp"
#include "app_lib/windows_capture_settle.hpp"
#include "base/async/clock.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::event_receiver {
struct CaptureRegistry;
}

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
  friend bool operator==(const NativeTarget&, const NativeTarget&) = default;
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

// ---- captures around foreground actions ----
// Threads: the asynchronous operations below are tasks of the runtime; window enumeration and
// the pre-action check run as blocking-pool jobs, the preparation steps on the settle worker's
// thread. The registry's mutex is held only around the registration, never across a wait.

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::desktop_window_capture";
inline constexpr std::string_view kForegroundCaptureTarget = "app_lib::companion_core::event_receiver_foreground::capture";
inline constexpr std::string_view kNoScreenshotService = "screenshot service is not available";
inline constexpr std::string_view kOpenedAnotherWindow = "the app opened another window";
inline constexpr std::uint32_t kActionMaxDimension = 1280;

// Where a capture runs: the application (its Screenshot service, its events) and the desktop
// (the system desktop when null).
struct CaptureEnvironment {
  shell::App app;
  std::shared_ptr<Desktop> desktop;
  base::async::Clock* clock = nullptr;  // the registry's clock; the real clock when null
};

// The capture after a foreground action: the target window of the action's native result and
// its touching pop-ups once the screen has settled (the whole display when there is no target,
// it is gone, or the application opened another window), registered in `registry` and announced
// to the web UI (lifecycle "started", thumbnails, "finished").
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> capture_for_action(
    CaptureEnvironment environment, event_receiver::CaptureRegistry& registry, std::string execution_id,
    std::optional<std::string> cli_session_id, std::optional<std::uint32_t> display_id,
    std::optional<nlohmann::json> native_result);

// The parameters a window capture takes from its caller: ocr, ocr_max_lines, max_dimension,
// precision, settle and display_id; nothing else reaches the capture request.
nlohmann::json capture_window_options(const nlohmann::json& params);
// One window by its id, with `window` added (and `settle` when the parameters ask for the wait).
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> capture_window(CaptureEnvironment environment,
                                                                                  std::string window_id,
                                                                                  nlohmann::json params);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> screenshot_service(CaptureEnvironment environment,
                                                                                      nlohmann::json request);

nlohmann::json settle_options();
std::optional<CaptureTarget> capture_target(const std::optional<nlohmann::json>& native_result);
nlohmann::json area_request(const WindowCaptureArea& area, const nlohmann::json& extra);
nlohmann::json window_description(std::string_view window_id, const Frame& frame, double scale);

using DisplayScales = std::vector<std::pair<std::uint32_t, double>>;
std::vector<DisplayRect> display_rects(Desktop& desktop);
DisplayScales display_scales(Desktop& desktop);
double scale_of(const DisplayScales& scales, std::uint32_t display_id);

// The preparation steps handed to the settle wait (run after sampling).
windows_capture_settle::PreparedCapture post_action_capture(Desktop& desktop, const PostActionWindowCheck& check,
                                                            const std::vector<DisplayRect>& displays,
                                                            const DisplayScales& scales);
windows_capture_settle::PreparedCapture refresh_window_capture(Desktop& desktop, const std::string& window_id,
                                                               const std::vector<DisplayRect>& displays,
                                                               const WindowCaptureArea& first,
                                                               const DisplayScales& scales, const nlohmann::json& params);

}  // namespace app_lib::companion_core::desktop_window_capture
