// Cursor and pointer-control commands. The standing pointer preference cannot be changed on this
// platform: its status is fixed.
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/modules.hpp"

namespace app_lib::lib::commands {

namespace {

nlohmann::ordered_json pointer_control_policy_status(shell::App) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["policy"] = "ask_every_task";
  out["accessibility"] = false;
  out["postEvent"] = false;
  return out;
}

}  // namespace

void register_pointer_commands(CommandTable& table) {
  table.add(sync("pointer_control_policy_status", &pointer_control_policy_status, AppHandle{}));
}

}  // namespace app_lib::lib::commands
