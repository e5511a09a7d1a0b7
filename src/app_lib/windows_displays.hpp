#pragma once
// The displays as the captures and the recorder see them: one record per monitor of the desktop,
// in the desktop's order, with the desktop's id for it (the id the desktop snapshots give agents).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop.hpp"
#include "shell/window.hpp"

namespace shell {
class App;
struct TrayEvent;
}  // namespace shell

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

// ---- the program's own display list (overlays, tray anchors, first-run, pins) ----

// One monitor as the desktop reports it, before it gets its id.
struct ShellMonitor {
  std::optional<std::string> name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  shell::Rect work_area;
  double scale_factor = 1.0;
};

// The name of a monitor: its own, or "at-{x}x{y}" from its position.
std::string monitor_name(const ShellMonitor& monitor);
// One record per monitor in the desktop's order, ids from the names. A record is primary when
// both it and `primary` have names and they are equal; otherwise when `primary` is known and
// sits at the same position. No primary known: no record is primary.
std::vector<shell::Display> display_records(const std::vector<ShellMonitor>& monitors,
                                            const std::optional<ShellMonitor>& primary);

// The displays from the shell, asked afresh at every call. A failed query is logged and reads as
// an empty list; an empty answer is returned without a word.
std::vector<shell::Display> list_displays(const shell::App& app);

// The ids of list_displays, in its order.
std::vector<std::uint32_t> display_ids(const shell::App& app);

// Makes the shell ask the desktop (XRandR on a real session) for its monitors.
void use_desktop_displays(shell::App& app, std::shared_ptr<platform::desktop::Desktop> desktop);

// The tray icon's pointer events: a left press opens the tray panel at the icon's anchor, a
// right press closes it; everything else is ignored.
void toggle_tray_panel(shell::App& app, const shell::TrayEvent& event);

}  // namespace app_lib::windows_displays
