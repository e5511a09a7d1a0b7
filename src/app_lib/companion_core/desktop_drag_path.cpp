#include "app_lib/companion_core/desktop_drag_path.hpp"

#include <cmath>
#include <numeric>

namespace app_lib::companion_core::desktop_drag_path {

std::vector<double> segment_lengths(std::span<const GlobalPoint> points) {
  std::vector<double> out;
  for (std::size_t i = 1; i < points.size(); ++i) {
    out.push_back(std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y));
  }
  return out;
}

std::vector<GlobalPoint> resample_path(std::span<const GlobalPoint> points, std::size_t steps) {
  std::vector<GlobalPoint> out;
  if (points.empty()) return out;
  const auto lengths = segment_lengths(points);
  if (lengths.empty()) {
    out.assign(steps, points.front());
    return out;
  }
  const double total = std::accumulate(lengths.begin(), lengths.end(), 0.0);
  std::size_t segment = 0;
  double before = 0;  // distance covered up to the start of `segment`
  out.reserve(steps);
  for (std::size_t i = 1; i <= steps; ++i) {
    const double target = (static_cast<double>(i) * total) / static_cast<double>(steps);
    while (segment + 1 < lengths.size() && before + lengths[segment] < target) {
      before += lengths[segment];
      ++segment;
    }
    const double length = lengths[segment];
    double t = 1;
    if (length > 2.220446049250313e-16) {
      t = std::max(0.0, (target - before) / length);
      if (t > 1) t = 1;
    }
    const auto& a = points[segment];
    const auto& b = points[segment + 1];
    out.push_back(GlobalPoint{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)});
  }
  return out;
}

}  // namespace app_lib::companion_core::desktop_drag_path
