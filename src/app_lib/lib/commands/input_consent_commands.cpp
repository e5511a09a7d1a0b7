// The switch that lets agents control and see this computer: read and set from the web UI.
#include "app_lib/desktop_consent/input_consent.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/modules.hpp"

namespace app_lib::lib::commands {

namespace {

bool input_consent(shell::App app) { return desktop_consent::consent_granted(app); }

std::optional<bool> input_consent_decision(shell::App app) {
  const auto consent = desktop_consent::read_consent(app);
  if (!consent) return std::nullopt;
  return consent->granted;
}

std::expected<void, std::string> set_input_consent(shell::App app, bool granted) {
  return desktop_consent::write_consent(app, granted);
}

}  // namespace

void register_input_consent_commands(CommandTable& table) {
  table.add(sync("desktop_input_consent", &input_consent, AppHandle{}));
  table.add(sync("desktop_input_consent_decision", &input_consent_decision, AppHandle{}));
  table.add(sync("set_desktop_input_consent", &set_input_consent, AppHandle{}, Json<bool>{"granted"}));
}

}  // namespace app_lib::lib::commands
