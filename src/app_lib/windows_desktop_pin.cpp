#include "app_lib/windows_desktop_pin.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "app_lib/windows_displays.hpp"

namespace app_lib::first_run_geometry {

namespace {
double clamp_axis(double at, double size, double origin, double extent) {
  // Keeps the far edge inside first, then the near one, so an oversized bound still starts at its origin.
  return std::max(origin, std::min(at, origin + extent - size));
}
}  // namespace

shell::Rect clamp_rect(const shell::Rect& rect, const shell::Rect& bound) {
  shell::Rect out;
  out.width = std::max(1.0, std::isnan(bound.width) ? rect.width : std::min(rect.width, bound.width));
  out.height = std::max(1.0, std::isnan(bound.height) ? rect.height : std::min(rect.height, bound.height));
  out.x = clamp_axis(rect.x, out.width, bound.x, bound.width);
  out.y = clamp_axis(rect.y, out.height, bound.y, bound.height);
  return out;
}

}  // namespace app_lib::first_run_geometry

namespace app_lib::windows_desktop_pin {

std::expected<shell::Rect, std::string> read_overlay_rect(const nlohmann::json& v) {
  auto number = [](const nlohmann::json& n, const char* key) -> std::expected<double, std::string> {
    if (!n.is_number()) return std::unexpected("invalid type: " + n.dump() + ", expected f64 for `" + key + "`");
    return n.get<double>();
  };
  std::array<double, 4> out{};
  static constexpr const char* kKeys[] = {"x", "y", "width", "height"};
  if (v.is_array()) {
    if (v.size() != 4)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct OverlayRect with 4 elements");
    for (std::size_t i = 0; i < 4; ++i) {
      auto n = number(v[i], kKeys[i]);
      if (!n) return std::unexpected(n.error());
      out[i] = *n;
    }
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = v.find(kKeys[i]);
      if (it == v.end()) return std::unexpected(std::string("missing field `") + kKeys[i] + "`");
      auto n = number(*it, kKeys[i]);
      if (!n) return std::unexpected(n.error());
      out[i] = *n;
    }
  } else {
    return std::unexpected(std::string("invalid type, expected struct OverlayRect"));
  }
  return shell::Rect{out[0], out[1], out[2], out[3]};
}

std::vector<PinWorkArea> pin_work_areas(const shell::App& app) {
  std::vector<PinWorkArea> out;
  for (const auto& d : windows_displays::list_displays(app)) {
    const double s = d.scale_factor;
    if (!std::isfinite(s) || !(s > 0)) continue;
    out.push_back({shell::Rect{d.work_area.x / s, d.work_area.y / s, d.work_area.width / s, d.work_area.height / s},
                   s, d.primary});
  }
  return out;
}

std::optional<PlacedPin> place_pin_rect(const shell::Rect& r, const std::vector<PinWorkArea>& areas) {
  const bool finite = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
  if (!finite || !(r.width > 0) || !(r.height > 0) || areas.empty()) return std::nullopt;
  const PinWorkArea* chosen = nullptr;
  double best = 0;
  for (const auto& a : areas) {
    const auto& w = a.work_area;
    const double dx = std::min(r.x + r.width, w.x + w.width) - std::max(r.x, w.x);
    const double dy = std::min(r.y + r.height, w.y + w.height) - std::max(r.y, w.y);
    const double overlap = dx > 0 && dy > 0 ? dx * dy : 0;
    if (overlap > 0 && overlap >= best) {
      best = overlap;
      chosen = &a;
    }
  }
  if (!chosen) {
    auto primary = std::find_if(areas.begin(), areas.end(), [](const PinWorkArea& a) { return a.primary; });
    chosen = primary != areas.end() ? &*primary : &areas.front();
  }
  shell::Rect sized{r.x, r.y, std::max(r.width, kMinPinWidth), std::max(r.height, kMinPinHeight)};
  return PlacedPin{first_run_geometry::clamp_rect(sized, chosen->work_area), chosen->work_area, chosen->scale};
}

}  // namespace app_lib::windows_desktop_pin
