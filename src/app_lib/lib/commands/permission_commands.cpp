// Operating-system permission commands. Only the microphone and online speech exist to be asked
// about here; the helpers and requests of other platforms answer at once.
#include <iostream>

#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/permission_status.hpp"
#include "app_lib/lib/system_services.hpp"
#include "platform/registry.hpp"

namespace app_lib::lib::commands {

namespace {

nlohmann::ordered_json permission_status(shell::App) { return to_json(read_permission_status()); }

// Shared by the three helper commands: reads nothing, answers null.
void permissions_helper() {}
// Shared by the three request commands: shows nothing, answers false.
bool request_permission() { return false; }

}  // namespace

void register_permission_commands(CommandTable& table) {
  table.add(sync("get_permission_status", &permission_status, AppHandle{}));
  table.add(sync("permissions_helper_show", [](std::string) {}, Json<std::string>{"permission"}));
  for (std::string_view name : {"start_permissions_helper", "stop_permissions_helper", "permissions_helper_hide"})
    table.add(sync(name, &permissions_helper));
  for (std::string_view name :
       {"request_accessibility_permission", "request_accessibility_api_permission", "request_post_event_permission"})
    table.add(sync(name, &request_permission));
  table.add(async("permissions_helper_close_settings", [](std::string) { return true; }, Json<std::string>{"permission"}));
  table.add(async(
      "check_voice_permissions",
      [](shell::App) { return to_json(check_voice_permissions(platform::registry::registry(), current_executable_path())); },
      AppHandle{}));
  table.add(async(
      "preflight_voice_permissions",
      [](shell::App app) {
        return to_json(preflight_voice_permissions(app, platform::registry::registry(), current_executable_path(),
                                                   preflight_engine_start(), std::cerr));
      },
      AppHandle{}));
}

}  // namespace app_lib::lib::commands
