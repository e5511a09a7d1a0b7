#include "app_lib/windows_displays.hpp"

#include <cmath>

#include <fmt/format.h>

#include "app_lib/installer_handoff/tray_anchor.hpp"
#include "base/log.hpp"
#include "shell/app.hpp"

namespace app_lib::windows_displays {

std::uint32_t display_id_for(std::string_view name) { return platform::desktop::display_id_for_name(name); }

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

namespace {
constexpr std::string_view kLog = "app_lib::windows_displays";
}

std::string monitor_name(const ShellMonitor& m) {
  return m.name ? *m.name : fmt::format("at-{}x{}", m.x, m.y);
}

std::vector<shell::Display> display_records(const std::vector<ShellMonitor>& monitors,
                                            const std::optional<ShellMonitor>& primary) {
  std::vector<shell::Display> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors) {
    shell::Display d;
    d.name = monitor_name(m);
    d.id = display_id_for(d.name);
    d.bounds = shell::Rect{double(m.x), double(m.y), double(m.width), double(m.height)};
    d.work_area = m.work_area;
    d.scale_factor = m.scale_factor;
    if (primary) {
      if (m.name && primary->name)
        d.primary = *m.name == *primary->name;
      else
        d.primary = m.x == primary->x && m.y == primary->y;
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<shell::Display> list_displays(const shell::App& app) {
  auto listed = app.query_displays();
  if (!listed) {
    base::log::error(kLog, "overlay: could not enumerate monitors: {}", listed.error());
    return {};
  }
  return std::move(*listed);
}

std::vector<std::uint32_t> display_ids(const shell::App& app) {
  std::vector<std::uint32_t> ids;
  for (const auto& d : list_displays(app)) ids.push_back(d.id);
  return ids;
}

void use_desktop_displays(shell::App& app, std::shared_ptr<platform::desktop::Desktop> desktop) {
  app.set_display_source([desktop]() -> std::expected<std::vector<shell::Display>, std::string> {
    if (auto* none = dynamic_cast<platform::desktop::Unavailable*>(desktop.get())) return std::unexpected(none->reason());
    std::vector<ShellMonitor> monitors;
    std::optional<ShellMonitor> primary;
    for (const auto& m : desktop->monitors()) {
      ShellMonitor s;
      if (!m.device_name.empty()) s.name = m.device_name;
      s.x = m.frame.left;
      s.y = m.frame.top;
      s.width = static_cast<std::uint32_t>(std::max(0, m.frame.right - m.frame.left));
      s.height = static_cast<std::uint32_t>(std::max(0, m.frame.bottom - m.frame.top));
      s.work_area = shell::Rect{double(m.work_area.left), double(m.work_area.top),
                                double(m.work_area.right - m.work_area.left),
                                double(m.work_area.bottom - m.work_area.top)};
      s.scale_factor = m.scale_factor;
      if (m.primary && !primary) primary = s;
      monitors.push_back(std::move(s));
    }
    return display_records(monitors, primary);
  });
}

void toggle_tray_panel(shell::App& app, const shell::TrayEvent& event) {
  if (event.kind != shell::TrayEvent::Kind::Click || !event.pressed) return;
  if (event.button == shell::TrayEvent::Button::Left) {
    std::optional<shell::Rect> icon = event.rect;
    if (!icon) icon = shell::Rect{event.position.x, event.position.y, 1, 1};
    auto anchor = installer_handoff::tray_anchor_rect(app, installer_handoff::AnchorRequest{true, *icon});
    if (anchor) (void)app.emit("tray-panel-open", installer_handoff::to_json(*anchor));
  } else if (event.button == shell::TrayEvent::Button::Right) {
    (void)app.emit("tray-panel-close", nullptr);
  }
}

}  // namespace app_lib::windows_displays
