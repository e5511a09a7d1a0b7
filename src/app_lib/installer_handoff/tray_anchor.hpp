#pragma once
// Where the tray panel is drawn: the taskbar button's rectangle expressed inside one overlay
// window ("display-<id>"), in that window's logical pixels.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "shell/window.hpp"

namespace shell {
class App;
}

namespace app_lib::installer_handoff {

struct TrayAnchor {
  std::uint32_t display_id = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const TrayAnchor&) const = default;
};

// {displayId, x, y, width, height} in that order; the numbers other than the id are floats.
nlohmann::ordered_json to_json(const TrayAnchor& anchor);

// A rectangle on the screen to anchor: physical (screen pixels) or logical.
struct AnchorRequest {
  bool physical = true;
  shell::Rect rect;
};

// The request's rectangle relative to the overlay window that should show it: for a physical
// request, the overlay of the display under the rectangle's centre (none when that display has
// no overlay); otherwise, or when the centre lies on no display, the overlay nearest to the
// centre (the first one on equal distances). Overlays whose geometry cannot be read are skipped.
std::optional<TrayAnchor> tray_anchor_rect(const shell::App& app, const AnchorRequest& request);

// The anchor of the taskbar button, from its last known rectangle when one is given, else of a
// 40 x 40 box 200 pixels left of and 40 above the bottom-right corner of the primary display's
// work area (the first display without a primary one). Nothing without displays or overlays.
std::optional<TrayAnchor> tray_anchor(const shell::App& app,
                                      const std::optional<shell::Rect>& button_rect = std::nullopt);

// Where a toast goes: the tray anchor (from `button_rect` as tray_anchor reads it) when it is on
// the asked display `display_id`, else that display's edge anchor; then the same for
// `fallback_display_id`; then the tray anchor itself. Without a tray anchor, the edge anchors of
// the asked, the fallback, then the lowest-numbered overlay display that has one.
std::optional<TrayAnchor> tray_toast_anchor(const shell::App& app, const std::optional<shell::Rect>& button_rect,
                                            std::optional<std::uint32_t> display_id,
                                            std::optional<std::uint32_t> fallback_display_id);

}  // namespace app_lib::installer_handoff
