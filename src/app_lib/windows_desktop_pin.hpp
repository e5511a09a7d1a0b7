#pragma once
// Where desktop pins go: the logical work areas of the displays and the fitting of a requested
// pin rectangle into one of them. Pure apart from reading the display list; any thread.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace app_lib::windows_desktop_pin {

inline constexpr double kMinPinWidth = 160;
inline constexpr double kMinPinHeight = 120;

struct PinWorkArea {
  shell::Rect work_area;  // logical: the physical work area divided by the scale
  double scale = 1;
  bool primary = false;
};

// An OverlayRect argument of the web UI: {x, y, width, height} or an array of exactly those four
// numbers; otherwise an error text ("invalid length 3, expected struct OverlayRect with 4
// elements", "missing field `width`", ...).
std::expected<shell::Rect, std::string> read_overlay_rect(const nlohmann::json& value);

// One entry per display whose scale is positive and finite.
std::vector<PinWorkArea> pin_work_areas(const shell::App& app);

struct PlacedPin {
  shell::Rect rect;
  shell::Rect work_area;
  double scale = 1;
};

// The display the rectangle overlaps most (a later one on a tie), else the first primary, else
// the first; the size raised to 160 x 120 and the rectangle clamped into that work area. None
// for a size that is not positive and finite, any value not finite, or no display.
std::optional<PlacedPin> place_pin_rect(const shell::Rect& requested, const std::vector<PinWorkArea>& areas);

}  // namespace app_lib::windows_desktop_pin

namespace app_lib::first_run_geometry {

// The rectangle's size reduced to the bound's (a NaN bound size leaves it) and at least 1; its
// origin clamped into [bound origin, bound origin + bound size - new size].
shell::Rect clamp_rect(const shell::Rect& rect, const shell::Rect& bound);

}  // namespace app_lib::first_run_geometry
