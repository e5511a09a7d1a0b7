#include "app_lib/setup_window.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "app_lib/first_run_geometry.hpp"
#include "app_lib/release_channel/release_channel.hpp"
#include "app_lib/lib/window_roles.hpp"
#include "app_lib/owner/owner.hpp"
#include "app_lib/owner/page_globals.hpp"
#include "app_lib/windows_overlay_window.hpp"

namespace app_lib::setup_window {

SetupWindow::Snapshot SetupWindow::snapshot() const {
  std::lock_guard lock(m_);
  return s_;
}

void SetupWindow::set_active(bool active) {
  std::lock_guard lock(m_);
  s_.active = active;
}

std::uint64_t SetupWindow::begin_presentation() {
  std::lock_guard lock(m_);
  s_.active = true;
  return ++s_.generation;
}

SetupWindow::Activation SetupWindow::activate(bool active, std::optional<std::string> presentation_id) {
  std::lock_guard lock(m_);
  Activation a{s_, false};
  if (!active) {
    s_.active = false;
    return a;
  }
  if (!s_.active) {
    ++s_.generation;
    a.fresh = !s_.presentation_id || s_.presentation_id != presentation_id;
    if (a.fresh) s_.saved_geometry.reset();
  }
  s_.active = true;
  s_.presentation_id = std::move(presentation_id);
  return a;
}

void SetupWindow::restore(const Snapshot& state) {
  std::lock_guard lock(m_);
  s_ = state;
}

bool SetupWindow::take_attach() {
  std::lock_guard lock(m_);
  return !std::exchange(attached_, true);
}

void SetupWindow::save_geometry(const shell::Rect& rect) {
  std::lock_guard lock(m_);
  s_.saved_geometry = rect;
}

void SetupWindow::record_display(std::uint32_t display_id) {
  std::lock_guard lock(m_);
  s_.display_id = display_id;
}

std::string setup_startup_script(const setup_window_display::SetupDisplay& display, const shell::App& app, bool active,
                                 std::uint64_t generation) {
  return setup_window_display::display_globals_script(display, app) +
         fmt::format("window.__KORVEL_SETUP_ACTIVE__={};window.__KORVEL_SETUP_GENERATION__={};", active, generation) +
         owner::context_menu_script();
}

std::expected<shell::WindowRecord, std::string> build_setup_window(shell::App& app, std::string_view caller,
                                                                   const setup_window_display::SetupDisplay& display) {
  if (auto guard = owner::require_setup_presenter(app, caller); !guard) return std::unexpected(guard.error());
  SetupWindow::Snapshot state;
  if (auto setup = app.try_state<SetupWindow>()) state = setup->snapshot();
  shell::WindowOptions o;
  o.label = std::string(lib::kSetupLabel);
  o.title = std::string(kSetupTitle);
  o.url = shell::WebviewUrl::app(std::string(windows_overlay_window::kOverlayPage));
  o.position = shell::Position{display.work_x, display.work_y};
  o.size = shell::Size{display.work_width, display.work_height};
  o.decorations = false;
  o.transparent = true;
  o.skip_taskbar = true;
  o.initialization_scripts.push_back(setup_startup_script(display, app, state.active, state.generation));
  o.initialization_scripts.push_back(release_channel::channel_init_script(app));
  auto built = app.create_window(std::move(o));
  if (built)
    if (auto setup = app.try_state<SetupWindow>()) setup->record_display(display.id);
  return built;
}

namespace {

constexpr std::string_view kSetupOnlyRefusal = "Setup geometry requires the dedicated setup window";
constexpr std::string_view kChangedEvent = "window.dispatchEvent(new Event('korvel:setup-window-changed'));";

std::string state_script(const SetupWindow::Snapshot& s) {
  return fmt::format("window.__KORVEL_SETUP_ACTIVE__={};window.__KORVEL_SETUP_GENERATION__={};", s.active, s.generation);
}

// The display for a fresh activation: the one under the pointer when the shell knows it, else
// the primary, else the first.
std::expected<setup_window_display::SetupDisplay, std::string> choose_display(const shell::App& app) {
  auto all = app.displays();
  if (all.empty()) return std::unexpected(std::string("No setup display is available"));
  const shell::Display* chosen = nullptr;
  for (const auto& d : all)
    if (d.primary) {
      chosen = &d;
      break;
    }
  if (!chosen) chosen = &all.front();
  if (!std::isfinite(chosen->scale_factor) || !(chosen->scale_factor > 0))
    return std::unexpected(std::string("Invalid setup display scale"));
  return setup_window_display::setup_display(*chosen);
}

std::expected<void, std::string> place_on(shell::App& app, const setup_window_display::SetupDisplay& d) {
  const bool found = app.update_window(lib::kSetupLabel, [&](shell::WindowRecord& w) {
    w.position = shell::Position{std::round(d.work_x), std::round(d.work_y)};
    w.size = shell::Size{std::round(d.work_width), std::round(d.work_height)};
    w.always_on_top = false;
  });
  if (!found) return std::unexpected(std::string("window not found"));
  return {};
}

std::expected<void, std::string> apply(shell::App& app, SetupWindow& setup, bool active, bool fresh) {
  const bool exists = app.window(lib::kSetupLabel).has_value();
  if (!active) {
    if (!exists) return {};
    if (auto w = app.window(lib::kSetupLabel)) setup.save_geometry(shell::Rect{w->position.x, w->position.y, w->size.width, w->size.height});
    if (!app.set_visible(lib::kSetupLabel, false)) return std::unexpected(std::string("the setup window could not be hidden"));
  } else if (!exists || fresh) {
    auto display = choose_display(app);
    if (!display) return std::unexpected(display.error());
    if (!exists) {
      const auto now = setup.snapshot();
      shell::WindowOptions o;
      o.label = std::string(lib::kSetupLabel);
      o.title = std::string(kSetupTitle);
      o.url = shell::WebviewUrl::app(std::string(windows_overlay_window::kOverlayPage));
      o.position = shell::Position{display->work_x / display->scale_factor, display->work_y / display->scale_factor};
      o.size = shell::Size{display->work_width / display->scale_factor, display->work_height / display->scale_factor};
      o.decorations = false;
      o.transparent = true;
      o.resizable = false;
      o.visible = false;
      o.initialization_scripts.push_back(release_channel::channel_init_script(app));
      o.initialization_scripts.push_back(setup_window_display::display_globals_script(*display, app) +
                                         state_script(now) + owner::context_menu_script());
      if (auto built = app.create_window(std::move(o)); !built) return std::unexpected(built.error());
    }
    if (auto r = place_on(app, *display); !r) return r;
    setup.record_display(display->id);
  } else {
    const auto now = setup.snapshot();
    const bool visible = app.window(lib::kSetupLabel).transform([](const shell::WindowRecord& w) { return w.visible; }).value_or(false);
    if (!visible && now.saved_geometry) {
      const auto& g = *now.saved_geometry;
      app.update_window(lib::kSetupLabel, [&](shell::WindowRecord& w) {
        w.position = shell::Position{g.x, g.y};
        w.size = shell::Size{g.width, g.height};
      });
    }
    app.update_window(lib::kSetupLabel, [](shell::WindowRecord& w) { w.always_on_top = false; });
  }
  (void)app.emit(windows_overlay_window::kDisplayMetricsChangedEvent, nullptr);
  return app.eval(lib::kSetupLabel, state_script(setup.snapshot()) + std::string(kChangedEvent));
}

}  // namespace

std::expected<void, std::string> present_setup_window(shell::App& app, std::string_view caller, bool active,
                                                      const std::string& presentation_id) {
  if (auto guard = owner::require_setup_presenter(app, caller); !guard) return std::unexpected(guard.error());
  if (presentation_id.empty() || presentation_id.size() > 200)
    return std::unexpected(std::string("Invalid setup presentation identity"));
  auto setup = app.try_state<SetupWindow>();
  if (!setup) return std::unexpected(std::string("state not managed for field `setup` on command `set_setup_window`"));
  if (setup->take_attach())
    app.on_window_event([](shell::App& a, const shell::WindowEvent& e) { on_setup_window_event(a, e); });
  auto activation = setup->activate(active, presentation_id);
  auto r = apply(app, *setup, active, activation.fresh);
  if (!r) setup->restore(activation.before);
  return r;
}

void on_setup_window_event(shell::App& app, const shell::WindowEvent& event) {
  if (event.label != lib::kSetupLabel) return;
  if (event.kind == shell::WindowEvent::Kind::CloseRequested) {
    event.prevent_close();
    (void)app.emit("korvel://setup-window-close-requested", nullptr);
  } else if (event.kind == shell::WindowEvent::Kind::Destroyed) {
    first_run_geometry::release_card_host(app, lib::kSetupLabel);
    if (auto setup = app.try_state<SetupWindow>()) setup->set_active(false);
    (void)app.emit("korvel://setup-window-destroyed", nullptr);
  }
}

std::expected<bool, std::string> show_when_ready(shell::App& app, std::string_view caller, std::uint64_t generation) {
  if (caller != lib::kSetupLabel) return std::unexpected(std::string(kSetupOnlyRefusal));
  auto setup = app.try_state<SetupWindow>();
  if (!setup) return false;
  const auto now = setup->snapshot();
  if (!now.active || now.generation != generation) return false;
  auto w = app.window(lib::kSetupLabel);
  if (!w) return std::unexpected(std::string("window not found"));
  if (w->visible) return true;
  app.update_window(lib::kSetupLabel, [](shell::WindowRecord& r) { r.always_on_top = false; });
  if (!app.set_visible(lib::kSetupLabel, true)) return std::unexpected(std::string("the setup window could not be shown"));
  (void)app.set_focus(lib::kSetupLabel);
  return true;
}

}  // namespace app_lib::setup_window
