// Browser extension and connection commands.
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/connection_app_observation.hpp"

namespace app_lib::lib::commands {

void register_browser_commands(CommandTable& table) {
  table.add(sync("get_connection_app_observation", []() -> nlohmann::ordered_json {
    auto observation = connection_app_observation();
    if (!observation) return nullptr;
    return to_json(*observation);
  }));
}

}  // namespace app_lib::lib::commands
