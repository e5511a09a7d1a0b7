#include "app_lib/companion_core/desktop_actions/pointer_params.hpp"

#include <cmath>
#include <limits>

#include "app_lib/companion_core/desktop_actions/reading.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace j = base::json;

constexpr auto json_choices(const ClickButton*) { return j::choices("left", "right"); }
constexpr auto json_choices(const FieldFormat*) { return j::choices("plain_text"); }
constexpr auto json_choices(const EditMode*) { return j::choices("paragraphs"); }

constexpr auto json_record(const ScrollAtParams*) {
  using T = ScrollAtParams;
  return j::record<T>("ScrollAtParams", j::field<&T::x>("x"), j::field<&T::y>("y"),
                      j::field<&T::delta_x>("delta_x", j::defaulted), j::field<&T::delta_y>("delta_y", j::defaulted));
}

constexpr auto json_record(const ClickPointParams*) {
  using T = ClickPointParams;
  return j::record<T>("ClickPointParams", j::field<&T::button>("button", j::defaulted),
                      j::field<&T::click_count>("click_count", j::defaulted), j::field<&T::x>("x", j::defaulted),
                      j::field<&T::y>("y", j::defaulted), j::field<&T::screen_id>("screen_id", j::defaulted),
                      j::field<&T::screen_x>("screen_x", j::defaulted),
                      j::field<&T::screen_y>("screen_y", j::defaulted));
}

constexpr auto json_record(const HoverPointParams*) {
  using T = HoverPointParams;
  return j::record<T>("HoverPointParams", j::field<&T::x>("x"), j::field<&T::y>("y"),
                      j::field<&T::dwell_ms>("dwell_ms", j::defaulted));
}

constexpr auto json_record(const DragPathParams*) {
  using T = DragPathParams;
  return j::record<T>("DragPathParams", j::field<&T::path>("path"),
                      j::field<&T::duration_ms>("duration_ms", j::defaulted))
      .deny_unknown_fields();
}

constexpr auto json_record(const PasteTextParams*) {
  using T = PasteTextParams;
  return j::record<T>("PasteTextParams", j::field<&T::text>("text"), j::field<&T::x>("x", j::defaulted),
                      j::field<&T::y>("y", j::defaulted),
                      j::field<&T::semantic_target>("semantic_target", j::defaulted),
                      j::field<&T::replace>("replace", j::defaulted),
                      j::field<&T::window_id>("window_id", j::defaulted))
      .deny_unknown_fields();
}

constexpr auto json_record(const PressUiElementParams*) {
  using T = PressUiElementParams;
  return j::record<T>("PressUiElementParams", j::field<&T::snapshot_id>("snapshot_id"),
                      j::field<&T::element_id>("element_id"))
      .deny_unknown_fields();
}

namespace {

// SelectTextParams as read: edit_mode refuses null.
struct SelectTextRead {
  SemanticTargetParams semantic_target;
  std::optional<std::string> select_text;
  std::optional<std::string> select_from;
  std::optional<std::string> select_to;
  std::string text;
  bool background = false;
  std::optional<FieldFormat> field_format;
  Present<EditMode> edit_mode;
};

constexpr auto json_record(const SelectTextRead*) {
  using T = SelectTextRead;
  return j::record<T>("SelectTextParams", j::field<&T::semantic_target>("semantic_target"),
                      j::field<&T::select_text>("select_text"), j::field<&T::select_from>("select_from"),
                      j::field<&T::select_to>("select_to"), j::field<&T::text>("text"),
                      j::field<&T::background>("background", j::defaulted),
                      j::field<&T::field_format>("field_format", j::defaulted),
                      j::field<&T::edit_mode>("edit_mode", j::defaulted))
      .deny_unknown_fields();
}

constexpr std::size_t kMinDragPoints = 2;
constexpr std::size_t kMaxDragPoints = 256;
constexpr std::uint64_t kMaxDragDurationMs = 10000;

}  // namespace

base::json::Result<ScrollAtParams> parse_scroll_at_params(const j::Value& params) { return read_params<ScrollAtParams>(params); }
base::json::Result<ClickPointParams> parse_click_point_params(const j::Value& params) {
  return read_params<ClickPointParams>(params);
}
base::json::Result<HoverPointParams> parse_hover_point_params(const j::Value& params) {
  return read_params<HoverPointParams>(params);
}
base::json::Result<DragPathParams> parse_drag_path_params(const j::Value& params) { return read_params<DragPathParams>(params); }
base::json::Result<PasteTextParams> parse_paste_text_params(const j::Value& params) {
  auto read = read_params<PasteTextParams>(params);
  if (!read) return read;
  // The point is where a paste aimed at nothing else clicks; a window's caret or an element
  // needs none.
  if (!read->window_id && !read->semantic_target && !paste_names_point(params))
    return std::unexpected(std::string(kPastePointMissing));
  return read;
}

bool paste_names_point(const j::Value& params) {
  if (params.is_array()) return params.size() >= 3;  // text, x, y
  return params.is_object() && params.contains("x") && params.contains("y");
}
base::json::Result<PressUiElementParams> parse_press_ui_element_params(const j::Value& params) {
  return read_params<PressUiElementParams>(params);
}

base::json::Result<SelectTextParams> parse_select_text_params(const j::Value& params) {
  if (params.is_object() && params.contains("edit_mode") && params.contains("field_format")) {
    return std::unexpected(std::string("select_text_refused: edit_mode forbids field_format; nothing was written"));
  }
  auto read = read_params<SelectTextRead>(params, "select_text_refused: invalid selection request: ");
  if (!read) return std::unexpected(std::move(read.error()));
  SelectTextParams out;
  out.semantic_target = std::move(read->semantic_target);
  out.select_text = std::move(read->select_text);
  out.select_from = std::move(read->select_from);
  out.select_to = std::move(read->select_to);
  out.text = std::move(read->text);
  out.background = read->background;
  out.field_format = read->field_format;
  out.edit_mode = read->edit_mode.value;
  return out;
}

std::optional<std::string> validate_click_count(std::uint8_t click_count) {
  if (click_count == 1 || click_count == 2) return std::nullopt;
  return std::string("click_count must be 1 or 2");
}

base::json::Result<DragPathParams> validate_drag_path(DragPathParams params) {
  const auto& path = params.path;
  if (path.size() < kMinDragPoints || path.size() > kMaxDragPoints) {
    return std::unexpected(std::string("drag_path requires between 2 and 256 global path points"));
  }
  for (const auto& point : path) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) {
      return std::unexpected(std::string("global input coordinates must be finite"));
    }
  }
  if (params.duration_ms > kMaxDragDurationMs) {
    return std::unexpected(std::string("drag duration_ms must be at most 10000"));
  }
  double length = 0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    // hypot scales internally, so far-apart points do not overflow to infinity on the way.
    length += std::hypot(path[i].x - path[i - 1].x, path[i].y - path[i - 1].y);
  }
  if (!(length > std::numeric_limits<double>::epsilon())) {
    return std::unexpected(std::string("drag_path must move between distinct global points"));
  }
  return params;
}

}  // namespace app_lib::companion_core::desktop_actions
