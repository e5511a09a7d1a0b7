#include "app_lib/companion_core/desktop_actions/placement.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace app_lib::companion_core::desktop_actions {

namespace {

struct Preset {
  std::string_view name;
  double x, y, width, height;  // fractions of the area
};
constexpr std::array<Preset, 12> kPresets = {
    Preset{"center", 0.15, 0.12, 0.7, 0.76},
    Preset{"maximize", 0, 0, 1, 1},
    Preset{"top_half", 0, 0, 1, 0.5},
    Preset{"bottom_half", 0, 0.5, 1, 0.5},
    Preset{"left_half", 0, 0, 0.5, 1},
    Preset{"right_half", 0.5, 0, 0.5, 1},
    Preset{"left_side_panel", 0, 0, 0.38, 1},
    Preset{"right_side_panel", 0.62, 0, 0.38, 1},
    Preset{"top_left_quadrant", 0, 0, 0.5, 0.5},
    Preset{"top_right_quadrant", 0.5, 0, 0.5, 0.5},
    Preset{"bottom_left_quadrant", 0, 0.5, 0.5, 0.5},
    Preset{"bottom_right_quadrant", 0.5, 0.5, 0.5, 0.5},
};

bool holds(const Frame& frame, double x, double y) {
  return frame.x <= x && x < frame.x + frame.width && frame.y <= y && y < frame.y + frame.height;
}

std::string unknown_screen(std::uint32_t id) { return fmt::format("unknown screen_id: {}", id); }

const DesktopScreen* screen_with_id(const std::vector<DesktopScreen>& screens, std::uint32_t id) {
  auto it = std::ranges::find_if(screens, [&](const DesktopScreen& s) { return s.id == id; });
  return it == screens.end() ? nullptr : &*it;
}

std::optional<GlobalPoint> pointer_of(platform::desktop::Desktop& desktop) {
  auto point = desktop.cursor_position();
  if (!point) return std::nullopt;
  return GlobalPoint{static_cast<double>(point->x), static_cast<double>(point->y)};
}

}  // namespace

Frame fit_frame(double x, double y, double width, double height, const Frame& area) {
  Frame out;
  out.width = std::min(std::max(width, kMinWindowWidth), area.width);
  out.height = std::min(std::max(height, kMinWindowHeight), area.height);
  out.x = std::min(std::max(x, area.x), area.x + area.width - out.width);
  out.y = std::min(std::max(y, area.y), area.y + area.height - out.height);
  return out;
}

base::json::Result<DesktopScreen> pick_screen(const std::vector<DesktopScreen>& screens, std::optional<std::uint32_t> screen_id,
                                  std::optional<GlobalPoint> pointer) {
  if (screen_id) {
    if (const DesktopScreen* s = screen_with_id(screens, *screen_id)) return *s;
    return std::unexpected(unknown_screen(*screen_id));
  }
  const GlobalPoint at = pointer.value_or(GlobalPoint{0, 0});
  for (const auto& s : screens)
    if (holds(s.frame, at.x, at.y)) return s;
  if (screens.empty()) return std::unexpected(std::string("no screens available"));
  for (const auto& s : screens)
    if (s.is_primary) return s;
  return screens.front();
}

base::json::Result<DesktopScreen> pick_screen(platform::desktop::Desktop& desktop, std::optional<std::uint32_t> screen_id) {
  return pick_screen(desktop_snapshot::current_screens(desktop), screen_id, pointer_of(desktop));
}

base::json::Result<Frame> arrange_preset_frame(const Frame& area, std::string_view preset) {
  for (const Preset& p : kPresets) {
    if (p.name != preset) continue;
    return fit_frame(area.x + p.x * area.width, area.y + p.y * area.height, p.width * area.width,
                     p.height * area.height, area);
  }
  return std::unexpected(fmt::format("unknown arrange preset: {}", preset));
}

base::json::Result<Frame> frame_on_screen(const std::vector<DesktopScreen>& screens, std::optional<GlobalPoint> pointer,
                              std::optional<std::uint32_t> screen_id, std::string_view preset) {
  auto screen = pick_screen(screens, screen_id, pointer);
  if (!screen) return std::unexpected(std::move(screen.error()));
  return arrange_preset_frame(screen->work_area, preset);
}

base::json::Result<Frame> frame_on_screen(platform::desktop::Desktop& desktop, std::optional<std::uint32_t> screen_id,
                              std::string_view preset) {
  return frame_on_screen(desktop_snapshot::current_screens(desktop), pointer_of(desktop), screen_id, preset);
}

base::json::Result<Frame> placement_frame(const Frame& window, std::optional<GlobalPoint> current_area_origin, const Frame& target,
                              std::string_view placement) {
  const double center_x = target.x + (target.width - window.width) * 0.5;
  const double center_y = target.y + (target.height - window.height) * 0.5;
  if (placement == "center" || (placement == "preserve_position" && !current_area_origin)) {
    return fit_frame(center_x, center_y, window.width, window.height, target);
  }
  if (placement == "preserve_position") {
    return fit_frame(window.x - current_area_origin->x + target.x, window.y - current_area_origin->y + target.y,
                     window.width, window.height, target);
  }
  return std::unexpected(fmt::format("unknown move placement: {}", placement));
}

base::json::Result<Frame> clamp_window_frame(const Frame& area, const std::optional<std::string>& placement, double width,
                                 double height) {
  if (placement) return arrange_preset_frame(area, *placement);
  Frame out;
  out.width = std::min(std::max(width, kMinWindowWidth), area.width);
  out.height = std::min(std::max(height, kMinWindowHeight), area.height);
  out.x = std::min(area.x + kOpenUrlOffset, area.x + area.width - out.width);
  out.y = std::min(area.y + kOpenUrlOffset, area.y + area.height - out.height);
  return out;
}

base::json::Result<Frame> frame_for_placement(const std::vector<DesktopScreen>& screens, std::optional<std::uint32_t> screen_id,
                                  const Frame& requested) {
  if (!screen_id) {
    return Frame{requested.x, requested.y, std::max(requested.width, kMinWindowWidth),
                 std::max(requested.height, kMinWindowHeight)};
  }
  const DesktopScreen* screen = screen_with_id(screens, *screen_id);
  if (screen == nullptr) return std::unexpected(unknown_screen(*screen_id));
  const Frame& area = screen->work_area;
  return fit_frame(area.x + requested.x, area.y + requested.y, requested.width, requested.height, area);
}

base::json::Result<Frame> frame_for_placement(platform::desktop::Desktop& desktop, std::optional<std::uint32_t> screen_id,
                                  const Frame& requested) {
  if (!screen_id) return frame_for_placement(std::vector<DesktopScreen>{}, screen_id, requested);
  return frame_for_placement(desktop_snapshot::current_screens(desktop), screen_id, requested);
}

base::json::Result<std::optional<OpenUrlFrame>> open_url_frame(const std::vector<DesktopScreen>& screens,
                                                               std::optional<GlobalPoint> pointer,
                                                               const OpenUrlParams& params) {
  if (params.screen_id && screen_with_id(screens, *params.screen_id) == nullptr) {
    return std::unexpected(unknown_screen(*params.screen_id));
  }
  if (!open_url_makes_frame(params)) return std::optional<OpenUrlFrame>();
  auto screen = pick_screen(screens, params.screen_id, pointer);
  if (!screen) return std::unexpected(std::move(screen.error()));
  auto frame = clamp_window_frame(screen->work_area, params.placement, params.width.value_or(kOpenUrlDefaultWidth),
                                  params.height.value_or(kOpenUrlDefaultHeight));
  if (!frame) return std::unexpected(std::move(frame.error()));
  return std::optional<OpenUrlFrame>(
      OpenUrlFrame{*frame, screen->id, desktop_snapshot::display_label(screens, screens.size(), screen->id)});
}

DisplayForFrame display_for_frame_center(const Frame& frame, const std::vector<DesktopScreen>& screens) {
  const double cx = frame.x + frame.width * 0.5;
  const double cy = frame.y + frame.height * 0.5;
  for (const auto& s : screens) {
    if (holds(s.frame, cx, cy)) {
      return DisplayForFrame{desktop_snapshot::display_label(screens, screens.size(), s.id), true, s.id, frame};
    }
  }
  return DisplayForFrame{"off every display", false, 0, frame};
}

}  // namespace app_lib::companion_core::desktop_actions
