// Tray state and menu check commands: they set what the tray icon shows and the check marks of
// its menu, which the tray host on the desktop then shows.
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/visual_records.hpp"
#include "app_lib/tray/menu.hpp"
#include "app_lib/tray/tray_state.hpp"

namespace app_lib::lib::commands {

namespace {

// The `state` argument, read with the state's own reader.
struct VisualStateArg {
  TrayVisualState state = TrayVisualState::Idle;
};
void json_read(const base::json::Node& node, VisualStateArg& out) {
  auto state = read_tray_visual_state(node.to_value());
  if (!state) node.fail(std::move(state.error()));
  out.state = *state;
}

}  // namespace

void register_tray_commands(CommandTable& table) {
  table.add(sync(
      "set_tray_visual_state",
      [](shell::App app, VisualStateArg state, bool live, std::optional<std::string> reason) {
        return tray_state::set_tray_visual_state(app, state.state, live, std::move(reason));
      },
      AppHandle{}, Json<VisualStateArg>{"state", "TrayVisualState", nlohmann::json("working")}, Json<bool>{"live"},
      Json<std::optional<std::string>>{"reason"}));
  table.add(sync(
      "set_speak_replies_checked", [](shell::App app, bool checked) { return tray::set_speak_replies_checked(app, checked); },
      AppHandle{}, Json<bool>{"checked"}));
  table.add(sync(
      "set_voice_picker_choice",
      [](shell::App app, std::string choice) { return tray::set_voice_picker_choice(app, choice); }, AppHandle{},
      Json<std::string>{"choice"}));
  table.add(sync(
      "set_theme_choice_checked",
      [](shell::App app, std::string choice) { return tray::set_theme_choice_checked(app, choice); }, AppHandle{},
      Json<std::string>{"choice"}));
  table.add(sync(
      "set_dock_agent_results_checked",
      [](shell::App app, bool checked) { return tray::set_dock_agent_results_checked(app, checked); }, AppHandle{},
      Json<bool>{"checked"}));
  table.add(sync(
      "set_onboarding_menu_active",
      [](shell::App app, bool active) { return tray::set_onboarding_menu_active(app, active); }, AppHandle{},
      Json<bool>{"active"}));
}

}  // namespace app_lib::lib::commands
