#include "app_lib/installer_handoff/tray_anchor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "app_lib/companion_core/presentation_delivery/acknowledgement_display.hpp"
#include "app_lib/installer_handoff/receipt.hpp"
#include "shell/app.hpp"

namespace app_lib::installer_handoff {
namespace {

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);  // truncation
}

bool contains(const shell::Rect& r, double x, double y) {
  return r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height;
}

double gap(double v, double lo, double hi) {
  if (v < lo) return lo - v;
  if (v > hi) return v - hi;
  return 0;
}

struct Candidate {
  double distance;
  TrayAnchor anchor;
};

}  // namespace

nlohmann::ordered_json to_json(const TrayAnchor& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["displayId"] = a.display_id;
  j["x"] = a.x;
  j["y"] = a.y;
  j["width"] = a.width;
  j["height"] = a.height;
  return j;
}

std::optional<TrayAnchor> tray_anchor_rect(const shell::App& app, const AnchorRequest& request) {
  const shell::Rect& r = request.rect;
  const double cx = r.x + r.width / 2;
  const double cy = r.y + r.height / 2;
  const auto displays = app.displays();

  std::optional<std::uint32_t> under_centre;
  if (request.physical) {
    const double px = to_i32(cx);
    const double py = to_i32(cy);
    for (const auto& d : displays) {
      if (contains(d.bounds, px, py)) {
        under_centre = d.id;
        break;
      }
    }
  }

  std::vector<Candidate> candidates;
  for (const auto& label : app.window_labels()) {
    const auto number = companion_core::presentation_delivery::overlay_display_number(label);
    if (!number) continue;
    const auto window = app.window(label);
    if (!window) continue;
    // The overlay's scale factor is that of its display.
    const auto display = std::find_if(displays.begin(), displays.end(),
                                      [&](const shell::Display& d) { return d.id == *number; });
    if (display == displays.end()) continue;
    const double s = display->scale_factor;
    if (!std::isfinite(s) || s <= 0) continue;
    double wx = window->position.x, wy = window->position.y;
    double ww = window->size.width, wh = window->size.height;
    if (!request.physical) {
      wx /= s;
      wy /= s;
      ww /= s;
      wh /= s;
    }
    const double dx = gap(cx, wx, wx + ww);
    const double dy = gap(cy, wy, wy + wh);
    const double k = request.physical ? s : 1.0;
    candidates.push_back({dx * dx + dy * dy,
                          TrayAnchor{*number, (r.x - wx) / k, (r.y - wy) / k, r.width / k, r.height / k}});
  }

  if (under_centre) {
    for (const auto& c : candidates)
      if (c.anchor.display_id == *under_centre) return c.anchor;
    return std::nullopt;
  }
  const Candidate* best = nullptr;
  for (const auto& c : candidates) {
    if (!best || std::strong_order(c.distance, best->distance) < 0) best = &c;
  }
  if (!best) return std::nullopt;
  return best->anchor;
}

std::optional<TrayAnchor> tray_anchor(const shell::App& app, const std::optional<shell::Rect>& button_rect) {
  if (button_rect) return tray_anchor_rect(app, {true, *button_rect});
  const auto displays = app.displays();
  if (displays.empty()) return std::nullopt;
  auto chosen = std::find_if(displays.begin(), displays.end(), [](const shell::Display& d) { return d.primary; });
  if (chosen == displays.end()) chosen = displays.begin();
  const shell::Rect& wa = chosen->work_area;
  return tray_anchor_rect(app, {true, {wa.x + wa.width - 200, wa.y + wa.height - 40, 40, 40}});
}

std::optional<TrayAnchor> tray_toast_anchor(const shell::App& app, const std::optional<shell::Rect>& button_rect,
                                            std::optional<std::uint32_t> display_id,
                                            std::optional<std::uint32_t> fallback_display_id) {
  const auto tray = tray_anchor(app, button_rect);
  // The tray anchor when it lies on `id`, else that display's edge anchor, else nothing.
  const auto on = [&](std::optional<std::uint32_t> id) -> std::optional<TrayAnchor> {
    if (!id) return std::nullopt;
    if (tray && tray->display_id == *id) return tray;
    return overlay_edge_anchor(app, *id);
  };
  if (auto asked = on(display_id)) return asked;
  if (auto fallback = on(fallback_display_id)) return fallback;
  if (tray) return tray;
  std::vector<std::uint32_t> overlays;
  for (const auto& label : app.window_labels())
    if (auto n = companion_core::presentation_delivery::overlay_display_number(label)) overlays.push_back(*n);
  std::sort(overlays.begin(), overlays.end());
  for (auto id : overlays)
    if (auto edge = overlay_edge_anchor(app, id)) return edge;
  return std::nullopt;
}

}  // namespace app_lib::installer_handoff
