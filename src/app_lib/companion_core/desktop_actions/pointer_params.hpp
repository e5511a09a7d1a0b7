#pragma once
// Parameters of the actions that act on a point of the screen or on one snapshot element
// (scroll_at, click_point, hover_point, drag_path, paste_text_at_point, press_ui_element) and of
// a text selection inside a field, with the two checks run right after reading.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/companion_core/desktop_actions/params.hpp"

namespace app_lib::companion_core::desktop_actions {

// Unknown keys skipped; array form: at least x, y.
struct ScrollAtParams {
  double x = 0;
  double y = 0;
  std::int32_t delta_x = 0;
  std::int32_t delta_y = 0;
  bool operator==(const ScrollAtParams&) const = default;
};

enum class ClickButton : std::uint8_t { left, right };

// Unknown keys skipped; every field has a default or is optional. A point is global (x, y) or a
// point of one screen's screenshot (screen_id, screen_x, screen_y); which go together is checked
// when the action runs.
struct ClickPointParams {
  ClickButton button = ClickButton::left;
  std::uint8_t click_count = 1;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::uint32_t> screen_id;
  std::optional<double> screen_x;
  std::optional<double> screen_y;
  bool operator==(const ClickPointParams&) const = default;
};

// Unknown keys skipped; array form: at least x, y. No dwell means 400 ms when the action runs.
struct HoverPointParams {
  double x = 0;
  double y = 0;
  std::optional<std::uint64_t> dwell_ms;
  bool operator==(const HoverPointParams&) const = default;
};

// Unknown keys refused; array form: at least path.
struct DragPathParams {
  std::vector<GlobalPoint> path;
  std::uint64_t duration_ms = 600;
  bool operator==(const DragPathParams&) const = default;
};

// Unknown keys refused; array form: at least text, x, y.
struct PasteTextParams {
  std::string text;
  double x = 0;
  double y = 0;
  std::optional<SemanticTargetParams> semantic_target;
  bool replace = false;
  std::optional<std::string> window_id;
  bool operator==(const PasteTextParams&) const = default;
};

// Unknown keys refused; array form: both fields. Carries no window id.
struct PressUiElementParams {
  std::string snapshot_id;
  std::string element_id;
  bool operator==(const PressUiElementParams&) const = default;
};

enum class FieldFormat : std::uint8_t { plain_text };
enum class EditMode : std::uint8_t { paragraphs };

// Unknown keys refused; array form: at least the first five fields, up to text. `edit_mode` may
// be absent, but null is refused (unlike `field_format`, where null is none).
struct SelectTextParams {
  SemanticTargetParams semantic_target;
  std::optional<std::string> select_text;
  std::optional<std::string> select_from;
  std::optional<std::string> select_to;
  std::string text;
  bool background = false;
  std::optional<FieldFormat> field_format;
  std::optional<EditMode> edit_mode;
  bool operator==(const SelectTextParams&) const = default;
};

// Each: the record or "invalid desktop tool parameters: <reader message>".
base::json::Result<ScrollAtParams> parse_scroll_at_params(const base::json::Value& params);
base::json::Result<ClickPointParams> parse_click_point_params(const base::json::Value& params);
base::json::Result<HoverPointParams> parse_hover_point_params(const base::json::Value& params);
base::json::Result<DragPathParams> parse_drag_path_params(const base::json::Value& params);
// x and y may be left out when the paste names window_id or semantic_target (they read as 0);
// a paste aimed at neither clicks at its point, so it needs both: kPastePointMissing.
base::json::Result<PasteTextParams> parse_paste_text_params(const base::json::Value& params);
inline constexpr std::string_view kPastePointMissing =
    "invalid desktop tool parameters: a paste at a point takes x and y; one aimed at a window (window_id) or an "
    "element (semantic_target) needs neither";
// Whether the parameters give both x and y.
bool paste_names_point(const base::json::Value& params);
base::json::Result<PressUiElementParams> parse_press_ui_element_params(const base::json::Value& params);

// An object holding both edit_mode and field_format (whatever their values) is refused first
// with "select_text_refused: edit_mode forbids field_format; nothing was written"; a reading
// failure is "select_text_refused: invalid selection request: <reader message>".
base::json::Result<SelectTextParams> parse_select_text_params(const base::json::Value& params);

// Nothing for 1 or 2, else "click_count must be 1 or 2".
std::optional<std::string> validate_click_count(std::uint8_t click_count);
// The record unchanged, or the first failing check: 2 to 256 points, finite coordinates,
// duration_ms at most 10000, a path longer than the float epsilon.
base::json::Result<DragPathParams> validate_drag_path(DragPathParams params);

}  // namespace app_lib::companion_core::desktop_actions
