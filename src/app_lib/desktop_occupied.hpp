#pragma once
// What of the desktop is already taken, for placing a pin: the desktop's icons and the other pins,
// in the logical desktop coordinates of pin rectangles.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace app_lib::desktop_occupied {

inline constexpr std::string_view kRefused = "This window may not read the desktop";

struct OccupiedRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::string kind;  // "icon" or "pin" ("widget" is the web UI's own)
  bool operator==(const OccupiedRect&) const = default;
};
// [{"x","y","width","height","kind"}, ...]
nlohmann::ordered_json to_json(const std::vector<OccupiedRect>& rects);

// The icons of the desktop's icon list, then every visible pin but the caller's own. A desktop
// without an icon list window (the usual Linux desktop) has no icons.
std::expected<std::vector<OccupiedRect>, std::string> scan_occupied_rects(const shell::App& app,
                                                                          std::string_view caller);

}  // namespace app_lib::desktop_occupied
