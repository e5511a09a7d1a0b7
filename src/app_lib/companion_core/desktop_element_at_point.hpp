#pragma once
// Points of the screen in the three spaces agents use: the points of a foreground interaction,
// the display each step of a presentation is drawn on, a global point mapped into a capture's
// image, and the thumbnails announced for a capture. And the element_at_point action: what lies
// under one global point of another application (its label, role, whether it takes typed text,
// nearby labels) and which display holds the point; and the hit test presentation delivery runs
// before it records the rendering of a step aimed at a point.
//
// Threads: the point functions are pure (any thread); element_at_point_task blocks (the blocking
// pool); element_at_point_action awaits it on the runtime with the 1.5-second limit, after which
// the reading finishes alone and is dropped, and then the window text under the point (a task of
// its own on the runtime) with the 2.5-second limit, after which that task too finishes alone.
// verify_point_target runs in the acknowledgement's task and holds no lock across its reads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_element_at_point_windows.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"

namespace app_lib::companion_core::presentation_delivery {
class PresentationDeliveryRegistry;
struct PresentationAcknowledgement;
struct VisibleTarget;
}  // namespace app_lib::companion_core::presentation_delivery

namespace app_lib::companion_core::desktop_element_at_point {

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A display's rectangle in global physical pixels.
struct ScreenRect {
  std::uint32_t display_id = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

std::string drag_path_required();
std::expected<Point, std::string> read_path_point(const nlohmann::json& element);
// The points an interaction acts on: one for the pointer actions, the path of a drag, none for
// element and command presses; "unsupported foreground desktop action: <name>" otherwise.
std::expected<std::vector<Point>, std::string> parse_foreground_interaction(std::string_view action,
                                                                            const nlohmann::json& params);

std::optional<Point> step_anchor_point(const nlohmann::json& step);
bool step_needs_target_display(const nlohmann::json& step);
// Gives each step of a "presentation.sequence" whose anchor lies on exactly one screen that
// screen's `target_display_id`.
void annotate_target_displays(nlohmann::json& request, const std::vector<ScreenRect>& screens);

// The point of a capture's image behind a global point; none when it falls outside the image or
// the description is unusable.
std::optional<Point> capture_screens(const nlohmann::json& screen, double x, double y);

// The "korvel://compact-resource-thumbnail" payloads of a capture's screens that have a preview.
std::optional<nlohmann::ordered_json> captured_display_thumbnail(const nlohmann::json& screen, std::size_t ordinal,
                                                                 const std::string& execution_id,
                                                                 const std::string& capture_id);
std::vector<nlohmann::ordered_json> captured_display_thumbnails(const std::vector<const nlohmann::json*>& screens,
                                                                const std::string& execution_id,
                                                                const std::string& capture_id);


// ---- what lies under a point ----

struct PointAnswer {
  desktop_element_at_point_chain::ChainTarget target;
  std::vector<std::string> near;
};

// Without a window id: any application's element. With one: the window must still be under the
// point ("element_at_point_window_mismatch: ..."), and the element must be its process's.
std::expected<PointAnswer, std::string> element_at_point_task(platform::desktop::Desktop& desktop,
                                                              const std::optional<std::string>& window_id, double x, double y);

// {x, y} and, when exactly one display holds the point, its display_id.
nlohmann::json describe_global_point(const std::vector<platform::desktop::Monitor>& monitors, double x, double y);
// {x, y} divided by the display's scale, with its display_id; none without a usable display.
std::optional<nlohmann::json> display_for_point(const nlohmann::json& global_point,
                                                const std::vector<platform::desktop::Monitor>& monitors);
// The action's answer.
nlohmann::json point_answer_json(const PointAnswer& answer, const nlohmann::json& global_point,
                                 const std::optional<nlohmann::json>& desktop_target,
                                 const std::optional<std::string>& window_id, const std::optional<std::string>& text);

inline constexpr std::chrono::milliseconds kReadLimit{1500};
inline constexpr std::chrono::milliseconds kWindowTextLimit{2500};

// The line of text under a global point of a window as its pixels show it (recognition in a fresh
// capture of the window); none when there is none or it cannot be read. Never fails; the awaitable
// owns what it uses.
using WindowTextSource =
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::string window_id, double x, double y)>;

// The whole action on a resolved global point: the reading on the blocking pool within 1.5 s
// ("the accessibility read at the point timed out"; "element_at_point worker failed: ..."), then,
// for a window id whose target has no label and takes no typed text, the window's text under the
// point as `text` (short-labelled) when `window_text` gives it within 2.5 s; then the answer.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> element_at_point_action(
    std::shared_ptr<platform::desktop::Desktop> desktop, std::optional<std::string> window_id, double x, double y,
    base::async::Clock& clock, base::async::Runtime& runtime, WindowTextSource window_text = {});

// ---- the hit test of a rendered step aimed at a point ----

// The words of the text (split at white space) joined by single spaces and lower-cased; none for
// none or a text without words.
std::optional<std::string> normalize_text(const std::optional<std::string>& text);
// The found window is the expected one, or the window at the top of its owner chain (the dialog
// of the expected window, through WM_TRANSIENT_FOR) is, in the same process; else "The app or
// window under the visible action changed; capture again and retry". Blocking (window facts).
std::expected<void, std::string> same_visible_window(platform::desktop::Desktop& desktop, std::uint32_t expected_pid,
                                                     platform::desktop::WindowHandle expected_window,
                                                     std::uint32_t found_pid,
                                                     platform::desktop::WindowHandle found_window);
// Before a foreground step's input: whether the application or window under its first point is
// still the one captured for it (`expected`: process id and window). Passes with nothing
// expected or no point; else the point's own refusal or the window-changed text. Blocking.
std::expected<void, std::string> visible_target_changed(platform::desktop::Desktop& desktop, std::string_view action,
                                                        const nlohmann::json& params,
                                                        std::optional<std::pair<std::int64_t, std::uint64_t>> expected);
// The interaction's first point, or "foreground interaction target is missing".
template <class T>
std::expected<T, std::string> require_interaction_point(std::optional<T> target) {
  if (!target) return std::unexpected(std::string("foreground interaction target is missing"));
  return std::move(*target);
}

inline constexpr std::string_view kWindowChanged =
    "The app or window under the visible action changed; capture again and retry";
inline constexpr std::string_view kControlChanged =
    "The control under the click changed since Korvel checked it; nothing was clicked. Capture again and retry.";

// The check, before the rendering of a step aimed at `point` is recorded, that the point still
// lies over the step's expected window (or its dialog) and, when the step names an element, over
// that element (label and role compared after normalize_text). The window test runs on
// `runtime`'s blocking pool ("desktop hit-test worker failed: ..." when that task itself fails);
// the element read there too, within 1.5 s on the registry's clock, after which it finishes
// alone and is dropped. Answers the window (the expected one, else the one found) and the time
// of the window test. `registry` and `acknowledgement` must outlive the awaitable.
boost::asio::awaitable<std::expected<presentation_delivery::VisibleTarget, std::string>> verify_point_target(
    std::shared_ptr<platform::desktop::Desktop> desktop, base::async::Runtime& runtime,
    const presentation_delivery::PresentationDeliveryRegistry& registry,
    const presentation_delivery::PresentationAcknowledgement& acknowledgement, Point point);
// Makes the acknowledgement command hit-test on the program's desktop and default runtime.
void install_program_hit_test();

}  // namespace app_lib::companion_core::desktop_element_at_point
