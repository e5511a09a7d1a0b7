#include "app_lib/windows_overlay_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_lib/release_channel/release_channel.hpp"
#include "base/log.hpp"
#include "app_lib/lib/visual_records.hpp"
#include "app_lib/owner/page_globals.hpp"

namespace app_lib::windows_overlay_window {
namespace {

constexpr std::string_view kLog = "app_lib::windows_overlay_window";

template <class Int>
Int clamp_to(double value) {
  if (std::isnan(value)) return 0;
  value = std::round(value);
  if (value <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

}  // namespace

OverlayDisplay overlay_display(const shell::Display& d) {
  OverlayDisplay o;
  o.id = d.id;
  o.is_main = d.primary;
  o.scale_factor = d.scale_factor;
  o.work_left = clamp_to<std::int32_t>(d.work_area.x);
  o.work_top = clamp_to<std::int32_t>(d.work_area.y);
  o.work_width = clamp_to<std::uint32_t>(d.work_area.width);
  o.work_height = clamp_to<std::uint32_t>(d.work_area.height);
  o.bounds = d.bounds;
  return o;
}

std::string overlay_label(std::uint32_t display_id) { return fmt::format("display-{}", display_id); }

std::string overlay_startup_script(const OverlayDisplay& d, bool is_owner, const std::optional<std::string>& owner_label,
                                   std::uint64_t owner_epoch) {
  using owner::logical;
  using owner::script_number;
  std::string s;
  s += "window.__KORVEL_OWNER__ = ";
  s += is_owner ? "true" : "false";
  s += "; window.__KORVEL_DISPLAY_ID__ = ";
  s += fmt::format("{}", d.id);
  s += "; window.__KORVEL_DISPLAY_IS_MAIN__ = ";
  s += d.is_main ? "true" : "false";
  s += "; window.__KORVEL_DISPLAY_IS_BUILTIN__ = false; window.__KORVEL_DISPLAY_HAS_NOTCH__ = false; "
       "window.__KORVEL_DISPLAY_NOTCH_WIDTH__ = 0; window.__KORVEL_DISPLAY_NOTCH_HEIGHT__ = 0; "
       "window.__KORVEL_OWNER_LABEL__ = ";
  // Owner labels hold only letters, digits and "-"; JSON quoting keeps any other text inert.
  s += owner_label ? nlohmann::json(*owner_label).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                   : std::string("null");
  s += "; window.__KORVEL_OWNER_EPOCH__ = ";
  s += fmt::format("{}", owner_epoch);
  s += "; window.__KORVEL_WORK_AREA_X__ = ";
  s += script_number(logical(d.work_left, d.scale_factor));
  s += "; window.__KORVEL_WORK_AREA_Y__ = ";
  s += script_number(logical(d.work_top, d.scale_factor));
  s += "; window.__KORVEL_WORK_AREA_WIDTH__ = ";
  s += script_number(logical(d.work_width, d.scale_factor));
  s += "; window.__KORVEL_WORK_AREA_HEIGHT__ = ";
  s += script_number(logical(d.work_height, d.scale_factor));
  s += ";";
  s += owner::context_menu_script();
  return s;
}

std::expected<void, std::string> place_overlay(shell::App& app, const OverlayDisplay& d) {
  const bool found = app.update_window(overlay_label(d.id), [&](shell::WindowRecord& w) {
    w.position = shell::Position{double(d.work_left), double(d.work_top)};
    w.size = shell::Size{double(d.work_width), double(d.work_height)};
  });
  if (!found) return std::unexpected(std::string("window not found"));
  return {};
}

std::expected<shell::WindowRecord, std::string> build_overlay_window(shell::App& app, const OverlayDisplay& display,
                                                                     bool is_owner,
                                                                     const std::optional<std::string>& owner_label,
                                                                     std::uint64_t owner_epoch) {
  const double scale = display.scale_factor > 0 ? display.scale_factor : 1.0;
  shell::WindowOptions o;
  o.label = overlay_label(display.id);
  o.title = "Korvel";
  o.url = shell::WebviewUrl::app(std::string(kOverlayPage));
  o.position = shell::Position{display.work_left / scale, display.work_top / scale};
  o.size = shell::Size{display.work_width / scale, display.work_height / scale};
  o.focused = false;
  o.decorations = false;
  o.transparent = true;
  o.resizable = false;
  o.skip_taskbar = true;
  o.always_on_top = true;
  o.ignore_cursor_events = true;
  // The channel's script first, then the page's own globals.
  o.initialization_scripts.push_back(release_channel::channel_init_script(app));
  o.initialization_scripts.push_back(overlay_startup_script(display, is_owner, owner_label, owner_epoch));
  auto created = app.create_window(std::move(o));
  if (!created) return created;
  // The window is placed in physical pixels whatever the logical creation gave.
  if (auto r = place_overlay(app, display); !r)
    base::log::warn(kLog, "overlay: could not place {}: {}", created->label, r.error());
  base::log::info(kLog, "overlay: {} built at {},{} {}x{} scale={} owner={}", created->label, display.work_left,
                  display.work_top, display.work_width, display.work_height, display.scale_factor, is_owner);
  return app.window(created->label).value_or(*created);
}

std::string restamp_script(const OverlayDisplay& d) {
  return "window.__KORVEL_WORK_AREA_Y__ = " + owner::script_number(owner::logical(d.work_top, d.scale_factor)) +
         "; window.__KORVEL_WORK_AREA_HEIGHT__ = " +
         owner::script_number(owner::logical(d.work_height, d.scale_factor)) + ";";
}

void restamp_display_metrics(shell::App& app, const OverlayDisplay& display) {
  auto label = overlay_label(display.id);
  if (auto r = app.eval(label, restamp_script(display)); !r) {
    base::log::warn(kLog, "overlay: could not restamp the work area on {}: {}", label, r.error());
    return;
  }
  (void)app.emit(kDisplayMetricsChangedEvent, nullptr);
}

std::function<void(const nlohmann::json&)> match_tray_panel_ready(std::string request_id, std::uint32_t display_id,
                                                                 std::shared_ptr<PanelReadySlot> slot) {
  return [request_id = std::move(request_id), display_id, slot = std::move(slot)](const nlohmann::json& payload) {
    if (!lib::panel_ready_confirms(payload, request_id, display_id)) return;
    std::function<void()> waiter;
    {
      std::lock_guard lock(slot->mutex);
      waiter = std::exchange(slot->waiter, nullptr);
    }
    if (waiter) waiter();
  };
}

}  // namespace app_lib::windows_overlay_window
