// Commands answered inside the dispatcher itself.
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/modules.hpp"

namespace app_lib::lib::commands {

namespace {

// The page's debug line is taken and dropped: nothing of it is logged or kept.
void dbg_log(std::string) {}

nlohmann::ordered_json first_run_card_window_capabilities() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["nativeGlass"] = false;
  return out;
}

}  // namespace

void register_dispatcher_commands(CommandTable& table) {
  table.add(in_dispatcher("dbg_log", &dbg_log, Json<std::string>{"msg"}));
  table.add(in_dispatcher("first_run_card_window_capabilities", &first_run_card_window_capabilities));
}

}  // namespace app_lib::lib::commands
