#include "app_lib/windows_displays.hpp"

#include <cmath>

namespace app_lib::windows_displays {

std::uint32_t display_id_for(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

double sanitized_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

std::vector<DisplayRecord> list_displays(platform::desktop::Desktop& desktop) {
  std::vector<DisplayRecord> out;
  for (const auto& m : desktop.monitors()) {
    DisplayRecord d;
    d.x = m.frame.left;
    d.y = m.frame.top;
    d.width = m.frame.right - m.frame.left;
    d.height = m.frame.bottom - m.frame.top;
    d.name = m.device_name.empty() ? "at-" + std::to_string(d.x) + "x" + std::to_string(d.y) : m.device_name;
    d.scale_factor = m.scale_factor;
    d.work_area = m.work_area;
    // The desktop's own id, which the window and display snapshots name too; a display the
    // desktop gives no id is named by the hash of its name.
    d.id = m.id != 0 ? m.id : display_id_for(d.name);
    d.primary = m.primary;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace app_lib::windows_displays
