#pragma once
// Window placement in words turned into one frame: the choice of a screen, fitting a frame into a
// screen's work area with a minimum size of 120 by 80, the twelve arrange presets, the two move
// placements, open_url's frame, set_window_frame's frame, and which display holds a frame's
// centre. The rules only compute (64-bit floats, nothing rounded); the Desktop overloads build
// the screen list and read the pointer first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "app_lib/companion_core/desktop_actions/window_params.hpp"
#include "app_lib/companion_core/desktop_snapshot.hpp"

namespace app_lib::companion_core::desktop_actions {

using Frame = desktop_snapshot::Rect;
using desktop_snapshot::DesktopScreen;

inline constexpr double kMinWindowWidth = 120;
inline constexpr double kMinWindowHeight = 80;
inline constexpr double kOpenUrlOffset = 48;

// The size raised to the minimum then capped by the area, the corner kept inside the area.
Frame fit_frame(double x, double y, double width, double height, const Frame& area);

// With an id: the first screen that has it, else "unknown screen_id: <id>". Without: the screen
// whose frame holds the pointer ((0, 0) when it could not be read), else "no screens available"
// for an empty list, else the primary, else the first.
base::json::Result<DesktopScreen> pick_screen(const std::vector<DesktopScreen>& screens, std::optional<std::uint32_t> screen_id,
                                  std::optional<GlobalPoint> pointer);
base::json::Result<DesktopScreen> pick_screen(platform::desktop::Desktop& desktop, std::optional<std::uint32_t> screen_id);

// "unknown arrange preset: <name>" for a name that is not one of the twelve (exact match).
base::json::Result<Frame> arrange_preset_frame(const Frame& area, std::string_view preset);
// arrange_window: the preset on the chosen screen's work area.
base::json::Result<Frame> frame_on_screen(const std::vector<DesktopScreen>& screens, std::optional<GlobalPoint> pointer,
                              std::optional<std::uint32_t> screen_id, std::string_view preset);
base::json::Result<Frame> frame_on_screen(platform::desktop::Desktop& desktop, std::optional<std::uint32_t> screen_id,
                              std::string_view preset);

// move_window_to_screen: "center", or "preserve_position" (the same offset from the work area's
// corner as on the old screen; centred when the old screen's origin is unknown); else
// "unknown move placement: <name>". The window keeps its size, fitted into the target area.
base::json::Result<Frame> placement_frame(const Frame& window, std::optional<GlobalPoint> current_area_origin, const Frame& target_area,
                              std::string_view placement);

// open_url: the preset when a placement is named, else 48 pixels in from the area's corner (moved
// back as far as needed to fit).
base::json::Result<Frame> clamp_window_frame(const Frame& area, const std::optional<std::string>& placement, double width,
                                 double height);

// set_window_frame: without a screen the corner unchanged and the size raised to the minimum,
// unbounded; with one, (x, y) are offsets from its work area and the frame is fitted there.
base::json::Result<Frame> frame_for_placement(const std::vector<DesktopScreen>& screens, std::optional<std::uint32_t> screen_id,
                                  const Frame& requested);
base::json::Result<Frame> frame_for_placement(platform::desktop::Desktop& desktop, std::optional<std::uint32_t> screen_id,
                                  const Frame& requested);

// open_url's frame: a given screen_id is looked up first ("unknown screen_id: <id>" before anything
// is opened, even when no frame is made); without placement, width and height no frame (none);
// otherwise the frame on the chosen screen's work area (550 by 850 for absent sizes), with the
// screen's id and display label.
struct OpenUrlFrame {
  Frame frame;
  std::uint32_t screen_id = 0;
  std::string position_label;
  bool operator==(const OpenUrlFrame&) const = default;
};
base::json::Result<std::optional<OpenUrlFrame>> open_url_frame(const std::vector<DesktopScreen>& screens,
                                                               std::optional<GlobalPoint> pointer,
                                                               const OpenUrlParams& params);

struct DisplayForFrame {
  std::string label;  // the display's label, or "off every display"
  bool found = false;
  std::uint32_t screen_id = 0;  // 0 when none
  Frame frame;
  bool operator==(const DisplayForFrame&) const = default;
};
DisplayForFrame display_for_frame_center(const Frame& frame, const std::vector<DesktopScreen>& screens);

}  // namespace app_lib::companion_core::desktop_actions
