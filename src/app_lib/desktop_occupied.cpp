#include "app_lib/desktop_occupied.hpp"

#include <cmath>

#include "app_lib/lib/window_roles.hpp"

namespace app_lib::desktop_occupied {

nlohmann::ordered_json to_json(const std::vector<OccupiedRect>& rects) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : rects) {
    nlohmann::ordered_json o;
    o["x"] = r.x;
    o["y"] = r.y;
    o["width"] = r.width;
    o["height"] = r.height;
    o["kind"] = r.kind;
    out.push_back(std::move(o));
  }
  return out;
}

std::expected<std::vector<OccupiedRect>, std::string> scan_occupied_rects(const shell::App& app,
                                                                          std::string_view caller) {
  std::vector<OccupiedRect> out;
  // No icons: this desktop keeps no icon list window whose items could be read.
  for (const auto& label : app.window_labels()) {
    if (label == caller || !lib::has_pin_role(label)) continue;
    auto record = app.window(label);
    if (!record || !record->visible) continue;
    auto scale = lib::window_scale_factor(app, label);
    if (!scale || !(*scale > 0) || !std::isfinite(*scale)) continue;
    out.push_back({record->position.x / *scale, record->position.y / *scale, record->size.width / *scale,
                   record->size.height / *scale, "pin"});
  }
  return out;
}

}  // namespace app_lib::desktop_occupied
