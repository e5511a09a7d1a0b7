// Commands about the application as a whole.
#include "app_lib/app_language.hpp"
#include "app_lib/debug_log.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/device_id.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/run.hpp"
#include "app_lib/owner/owner.hpp"
#include "app_lib/lib/system_services.hpp"

namespace app_lib::lib::commands {

namespace {

// Lines that pages log are taken and dropped.
void dev_webview_log(std::string, std::string, std::string) {}

}  // namespace

void register_app_commands(CommandTable& table) {
  // Asks the shell to restart: the loop ends with the restart code and the program starts again.
  table.add(sync("relaunch_app", [](shell::App app) { app.restart(); }, AppHandle{}));
  // The launch instant, fixed at start-up; taken now when nobody needed it before.
  table.add(sync("app_launched_at", [] { return fix_launch_instant(); }));
  table.add(sync("install_source", [](shell::App) { return read_install_source(); }, AppHandle{}));
  table.add(sync("device_id", [](shell::App) { return load_or_create_device_id(); }, AppHandle{}));
  // A copy of the in-memory log ring, oldest first (empty when no logger is installed).
  table.add(sync("get_debug_logs", [](shell::App) { return debug_log::get_debug_logs_json(); }, AppHandle{}));
  // The window that owns the desktop now, or null.
  table.add(sync(
      "get_owner_label", [](std::shared_ptr<owner::OwnerState> state) { return state->label(); },
      State<owner::OwnerState>{"state"}));
  table.add(sync(
      "set_app_language", [](std::string language) { return app_language::set_app_language(language); },
      Json<std::string>{"language"}));
  table.add(sync("dev_webview_log", &dev_webview_log, Json<std::string>{"level"}, Json<std::string>{"args"},
                 Json<std::string>{"windowLabel"}));
}

}  // namespace app_lib::lib::commands
