#pragma once
// The displays as the captures and the recorder see them: one record per monitor of the desktop,
// in the desktop's order, with the desktop's id for it (the id the desktop snapshots give agents).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop.hpp"

namespace app_lib::windows_displays {

struct DisplayRecord {
  std::string name;           // the monitor's name, or "at-{x}x{y}" when it has none
  double scale_factor = 1.0;  // desktop pixels per logical pixel
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // bounds on the desktop, in desktop pixels
  platform::desktop::Rect work_area;
  std::uint32_t id = 0;  // the desktop's id; without one the FNV-1a 32-bit hash of `name` (1 for 0)
  bool primary = false;
  friend bool operator==(const DisplayRecord&, const DisplayRecord&) = default;
};

std::uint32_t display_id_for(std::string_view name);
// The scale factor used for arithmetic: one that is not finite or not above 0 counts as 1.0.
double sanitized_scale(double scale);

std::vector<DisplayRecord> list_displays(platform::desktop::Desktop& desktop);

}  // namespace app_lib::windows_displays
