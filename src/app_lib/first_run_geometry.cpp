#include "app_lib/first_run_geometry.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_lib/lib/window_roles.hpp"
#include "app_lib/setup_window.hpp"
#include "app_lib/setup_window_display.hpp"
#include "app_lib/windows_overlay_window.hpp"

namespace app_lib::first_run_geometry {
namespace {

constexpr std::string_view kGeometryChangedScript = "window.dispatchEvent(new Event('korvel:first-run-geometry-changed'))";

std::int32_t to_i32(double value) {
  if (std::isnan(value)) return 0;
  value = std::round(value);  // halves away from zero
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::expected<void, std::string> set_click_through(shell::App& app, std::string_view label, bool ignore) {
  return lib::window_request(app, label, [&](shell::WindowRecord& w) { w.ignore_cursor_events = ignore; });
}

// The display's work area (physical) by id in the current display list, else the fallback.
shell::Rect display_work_area(const shell::App& app, const shell::Rect& fallback, std::optional<std::uint32_t> id) {
  if (id)
    for (const auto& d : app.displays())
      if (d.id == *id) return d.work_area;
  return fallback;
}

void remember_setup_geometry(shell::App& app, std::string_view label) {
  if (label != lib::kSetupLabel || !lib::is_first_run_card_host(app, label)) return;
  auto rect = window_rect(app, label);
  if (!rect) return;
  if (auto setup = app.try_state<setup_window::SetupWindow>()) setup->save_geometry(*rect);
}

// The setup page learns its display's metrics again.
void emit_display_metrics(shell::App& app, std::string_view label) {
  if (label != lib::kSetupLabel) return;
  auto monitor = lib::current_monitor(app, label);
  if (!monitor || !*monitor) return;
  const auto& d = **monitor;
  if (!(d.scale_factor > 0) || !std::isfinite(d.scale_factor)) return;
  if (auto setup = app.try_state<setup_window::SetupWindow>()) setup->record_display(d.id);
  (void)app.eval(label, setup_window_display::display_globals_script(setup_window_display::setup_display(d), app));
  (void)app.emit(windows_overlay_window::kDisplayMetricsChangedEvent, nullptr);
}

void geometry_changed(shell::App& app, std::string_view label) {
  remember_setup_geometry(app, label);
  emit_display_metrics(app, label);
  (void)app.eval(label, std::string(kGeometryChangedScript));
}

std::expected<void, std::string> place_window(shell::App& app, std::string_view label, const shell::Rect& rect) {
  shell::Rect whole{static_cast<double>(to_i32(rect.x)), static_cast<double>(to_i32(rect.y)),
                    static_cast<double>(to_i32(rect.width)), static_cast<double>(to_i32(rect.height))};
  auto r = lib::window_request(app, label, [&](shell::WindowRecord& w) {
    w.position = {whole.x, whole.y};
    w.size = {whole.width, whole.height};
  });
  if (!r) return r;
  geometry_changed(app, label);
  return {};
}

void announce_hosts(shell::App& app) {
  nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
  for (auto id : card_hosts(app)) hosts.push_back(id);
  (void)app.emit(kCardWindowEvent, hosts);
}

bool card_fits(const CardRect& c, double viewport_width, double viewport_height) {
  return std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.width) && std::isfinite(c.height) && c.x >= -1 &&
         c.y >= -1 && c.width >= 1 && c.height >= 1 && c.x + c.width <= viewport_width + 1 &&
         c.y + c.height <= viewport_height + 1;
}

}  // namespace

bool FirstRunGeometry::is_host(std::string_view label) const {
  std::lock_guard lock(m_);
  return hosts_.find(label) != hosts_.end();
}

std::optional<shell::Rect> FirstRunGeometry::prior(std::string_view label) const {
  std::lock_guard lock(m_);
  auto it = hosts_.find(label);
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

void FirstRunGeometry::insert(std::string_view label, shell::Rect prior) {
  std::string key(label);
  std::lock_guard lock(m_);
  hosts_.insert_or_assign(std::move(key), prior);
}

bool FirstRunGeometry::remove(std::string_view label) {
  std::lock_guard lock(m_);
  auto it = hosts_.find(label);
  if (it == hosts_.end()) return false;
  hosts_.erase(it);
  return true;
}

std::vector<std::string> FirstRunGeometry::labels() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& [label, rect] : hosts_) out.push_back(label);
  return out;
}

CardRect card_of(double x, double y, double width, double height) {
  return {x + kCardMargin, y + kCardMargin, std::max(width - 2 * kCardMargin, 1.0),
          std::max(height - 2 * kCardMargin, 1.0)};
}

std::expected<shell::Rect, std::string> window_rect(const shell::App& app, std::string_view label) {
  auto w = app.window(label);
  if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
  return shell::Rect{w->position.x, w->position.y, w->size.width, w->size.height};
}

std::expected<double, std::string> window_scale(const shell::App& app, std::string_view label) {
  auto scale = lib::window_scale_factor(app, label);
  if (!scale) return scale;
  if (!(*scale > 0) || !std::isfinite(*scale)) return std::unexpected(std::string("Invalid setup scale"));
  return *scale;
}

std::optional<std::uint32_t> current_display_id(const shell::App& app, std::string_view label) {
  auto monitor = lib::current_monitor(app, label);
  if (!monitor || !*monitor) return std::nullopt;
  return (*monitor)->id;
}

std::expected<CardWindow, std::string> set_card_window(shell::App& app, std::string_view label,
                                                       const std::optional<CardRect>& card, bool prepare_only) {
  auto state = app.state<FirstRunGeometry>("set_first_run_card_window");
  if (!state) return std::unexpected(state.error());
  FirstRunGeometry& hosts = **state;

  const bool was_host = hosts.is_host(label);
  const auto prior = hosts.prior(label);
  auto rect = window_rect(app, label);
  if (!rect) return std::unexpected(rect.error());
  auto scale = window_scale(app, label);
  if (!scale) return std::unexpected(scale.error());
  const auto display_id = current_display_id(app, label);

  const double s = *scale;
  CardRect viewport_card = card_of(rect->x / s, rect->y / s, rect->width / s, rect->height / s);

  if (prepare_only) {
    return CardWindow{was_host,
                      was_host ? display_id : std::nullopt,
                      viewport_card,
                      rect->x / s,
                      rect->y / s,
                      rect->width / s,
                      rect->height / s};
  }

  bool acquired = false;
  if (card) {
    auto setup = app.try_state<setup_window::SetupWindow>();
    if (label != lib::kSetupLabel || !setup || !setup->snapshot().active)
      return std::unexpected(std::string("Setup window is not active"));
    if (was_host) {
      if (auto r = set_click_through(app, label, false); !r) return std::unexpected(r.error());
    } else {
      if (!card_fits(*card, rect->width / s, rect->height / s))
        return std::unexpected(std::string("Invalid setup card bounds"));
      if (auto r = set_click_through(app, label, false); !r) return std::unexpected(r.error());
      hosts.insert(label, *rect);
      shell::Rect target{rect->x + (card->x - kCardMargin) * s, rect->y + (card->y - kCardMargin) * s,
                         (card->width + 2 * kCardMargin) * s, (card->height + 2 * kCardMargin) * s};
      if (auto r = place_window(app, label, target); !r) {
        hosts.remove(label);
        (void)place_window(app, label, *rect);
        (void)set_click_through(app, label, true);
        geometry_changed(app, label);
        return std::unexpected(r.error());
      }
      acquired = true;
    }
  } else if (was_host) {
    remember_setup_geometry(app, label);
    if (auto r = set_click_through(app, label, true); !r) return std::unexpected(r.error());
    hosts.remove(label);
    shell::Rect fallback = prior.value_or(*rect);
    shell::Rect target = display_work_area(app, fallback, display_id);
    if (auto r = place_window(app, label, target); !r) {
      hosts.insert(label, fallback);
      (void)place_window(app, label, *rect);
      (void)set_click_through(app, label, false);
      return std::unexpected(r.error());
    }
  }

  const bool bounded = hosts.is_host(label);
  announce_hosts(app);
  auto now = window_rect(app, label);
  if (!now) return std::unexpected(now.error());
  auto now_scale = window_scale(app, label);
  if (!now_scale) return std::unexpected(now_scale.error());
  const double ns = *now_scale;
  CardWindow out;
  out.bounded = bounded;
  out.display_id = (was_host || card) ? display_id : std::nullopt;
  out.card = acquired ? card_of(now->x / ns, now->y / ns, now->width / ns, now->height / ns) : viewport_card;
  out.viewport_x = now->x / ns;
  out.viewport_y = now->y / ns;
  out.viewport_width = now->width / ns;
  out.viewport_height = now->height / ns;
  return out;
}

std::expected<std::optional<LogicalPosition>, std::string> card_window_origin(const shell::App& app,
                                                                              std::string_view label) {
  if (!lib::is_first_run_card_host(app, label)) return std::optional<LogicalPosition>{};
  auto rect = window_rect(app, label);
  if (!rect) return std::unexpected(rect.error());
  auto scale = lib::window_scale_factor(app, label);
  if (!scale) return std::unexpected(scale.error());
  return std::optional<LogicalPosition>(LogicalPosition{rect->x / *scale, rect->y / *scale});
}

std::expected<void, std::string> move_card_window(shell::App& app, std::string_view label, double dx, double dy) {
  if (!lib::is_first_run_card_host(app, label)) return std::unexpected(std::string("Setup window is not movable"));
  auto rect = window_rect(app, label);
  if (!rect) return std::unexpected(rect.error());
  shell::Rect target = *rect;
  if (dx == 0 && dy == 0) {
    const auto work = display_work_area(app, *rect, current_display_id(app, label));
    target.x = work.x + (work.width - rect->width) * 0.5;
    target.y = work.y + (work.height - rect->height) * 0.5;
  } else {
    auto scale = window_scale(app, label);
    if (!scale) return std::unexpected(scale.error());
    target.x = rect->x + dx * *scale;
    target.y = rect->y + dy * *scale;
  }
  return place_window(app, label, target);
}

std::vector<std::uint32_t> card_hosts(const shell::App& app) {
  std::vector<std::uint32_t> out;
  auto state = app.try_state<FirstRunGeometry>();
  if (!state) return out;
  constexpr std::string_view prefix = "display-";
  for (const auto& label : state->labels()) {
    if (!label.starts_with(prefix)) continue;
    std::string_view digits = std::string_view(label).substr(prefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) continue;
    std::uint64_t value = 0;
    bool ok = true;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 0xFFFFFFFFULL) {
        ok = false;
        break;
      }
    }
    if (ok) out.push_back(static_cast<std::uint32_t>(value));
  }
  return out;
}

void release_card_host(shell::App& app, std::string_view label) {
  if (auto state = app.try_state<FirstRunGeometry>()) state->remove(label);
  announce_hosts(app);
}

}  // namespace app_lib::first_run_geometry
