// Onboarding and first-run commands that this platform answers without any work.
#include "lib/commands/define.hpp"
#include "lib/commands/modules.hpp"

namespace app_lib::lib::commands {

namespace {

// The desktop coding apps of other platforms are not looked for here.
nlohmann::ordered_json provider_apps() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["claude_desktop"] = false;
  out["openai_desktop"] = false;
  return out;
}

}  // namespace

void register_onboarding_commands(CommandTable& table) {
  table.add(sync("onboarding_detect_provider_apps", &provider_apps));
  table.add(sync("dev_reset_all_onboarding_tcc", [](shell::App) {}, AppHandle{}));
}

}  // namespace app_lib::lib::commands
