#pragma once
// Points of the screen in the three spaces agents use: the points of a foreground interaction,
// the display each step of a presentation is drawn on, a global point mapped into a capture's
// image, and the thumbnails announced for a capture.
//
// Threads: pure functions; any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace app_lib::companion_core::desktop_element_at_point
