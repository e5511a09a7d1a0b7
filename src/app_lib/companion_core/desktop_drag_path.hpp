#pragma once
// The even resampling of a drag path: the lengths of its segments, and points spaced evenly along
// it (the path's start left out, its end the last point).
#include <cstddef>
#include <span>
#include <vector>

#include "app_lib/companion_core/desktop_actions/params.hpp"

namespace app_lib::companion_core::desktop_drag_path {

using desktop_actions::GlobalPoint;

// The n - 1 distances between consecutive points.
std::vector<double> segment_lengths(std::span<const GlobalPoint> points);
// `steps` points, the i-th at i / steps of the path's length.
std::vector<GlobalPoint> resample_path(std::span<const GlobalPoint> points, std::size_t steps);

}  // namespace app_lib::companion_core::desktop_drag_path
