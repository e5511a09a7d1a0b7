#include "app_lib/window_restore.hpp"

#include "app_lib/lib/window_roles.hpp"
#include "base/log.hpp"

namespace app_lib::window_restore {

std::expected<void, std::string> restore_desktop_window(shell::App& app, std::string_view caller, WindowOpener opener) {
  if (auto role = lib::require_overlay_window(caller); !role) return role;
  if (opener == WindowOpener::User) {
    if (!app.set_visible(caller, true)) return std::unexpected(std::string("window not found"));
    (void)app.update_window(caller, [](shell::WindowRecord& w) { w.minimized = false; });
    return {};
  }
  (void)app.update_window(caller, [](shell::WindowRecord& w) { w.minimized = false; });
  if (auto w = app.window(caller); w && w->minimized)
    base::log::info("app_lib::window_restore", "[focus] {}: still minimised after a restore without focus", caller);
  return {};
}

}  // namespace app_lib::window_restore
