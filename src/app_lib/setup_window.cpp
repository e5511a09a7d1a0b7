#include "app_lib/setup_window.hpp"

#include <fmt/format.h>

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

void SetupWindow::save_geometry(const shell::Rect& rect) {
  std::lock_guard lock(m_);
  s_.saved_geometry = rect;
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
  return app.create_window(std::move(o));
}

}  // namespace app_lib::setup_window
