#pragma once
// Classes of desktop action names (foreground input, mutating, may change the front window) and
// the interaction labels a successful action's result is completed with. Names are compared as
// exact bytes; a name no table lists is in no class. Pure functions, no state.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace app_lib::companion_core::desktop_actions {

bool is_foreground_action(std::string_view action);
// Every foreground action and 28 more.
bool is_mutating_action(std::string_view action);
// Asked only of actions that are not foreground actions.
bool may_change_front_window(std::string_view action);

// Completes a result object with lane, route_id (always replaced for the actions that have
// one), moves_system_cursor, focus_changed, verification_level and clipboard_used (each only
// when absent). Anything but an object is left untouched.
void action_outcome_fields(std::string_view action, nlohmann::json& result);

}  // namespace app_lib::companion_core::desktop_actions
