// The tray on the user's desktop: the model of the tray module, shown by the desktop's
// StatusNotifierItem host.
#include <cstdlib>
#include <memory>

#include "app_lib/tray/menu.hpp"
#include "app_lib/tray/tray_state.hpp"
#include "app_lib/windows_jump_list.hpp"
#include "app_lib/windows_taskbar_presence.hpp"
#include "base/log.hpp"
#include "shell/tray_sni.hpp"

namespace app_lib::tray {

namespace {
constexpr std::string_view kLog = "app_lib::tray";
}

std::expected<void, std::string> start_tray(shell::App& app) {
  if (auto built = build_tray(app); !built) return built;
  (void)app.update_tray(kTrayId, [](shell::TrayIcon& t) { t.icon = tray_state::tinted_logo(); });
  // The taskbar button first, so the tray state's first value reaches it.
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0')
    if (auto shown = windows_taskbar_presence::spawn_once(app); !shown)
      base::log::error(kLog, "taskbar presence: {}", shown.error());
  (void)tray_state::install(app);
  // The launcher's tasks follow the language and the workspace flag.
  install_native_surfaces(app, &windows_jump_list::request_jump_list_refresh);
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') {
    base::log::info(kLog, "tray: no session bus; the tray icon is not shown on the desktop");
    return {};
  }
  shell::SniTray::Options options;
  options.tray_id = std::string(kTrayId);
  auto published = shell::SniTray::start(app, std::move(options));
  if (!published) {
    base::log::warn(kLog, "tray: the tray icon could not be published: {}", published.error());
    return {};
  }
  app.manage<shell::SniTray>(std::shared_ptr<shell::SniTray>(std::move(*published)));
  return {};
}

}  // namespace app_lib::tray
