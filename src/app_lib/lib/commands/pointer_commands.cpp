// Cursor and pointer-control commands: the overlays' answers to a cursor-control request, the
// state they read, stopping control, and the standing pointer preference (fixed on this
// platform: its status never changes and setting it always fails).
#include "app_lib/cursor_control/cursor_control.hpp"
#include "app_lib/cursor_control/cursor_control_commands.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::lib::commands {

namespace {

namespace cc = app_lib::cursor_control;

std::expected<void, std::string> ready(shell::App app, CallingWindow window, std::string request_id,
                                       std::uint32_t display_id, std::uint64_t owner_epoch) {
  return cc::cursor_control_ready(*cc::process_state(), app, window.label, request_id, display_id, owner_epoch);
}

std::expected<void, std::string> respond(shell::App app, CallingWindow window, std::string request_id, bool allow,
                                         std::optional<bool> always_allow, std::uint32_t display_id,
                                         std::uint64_t owner_epoch) {
  auto desktop = platform::desktop::system_desktop();
  return cc::cursor_control_respond(*cc::process_state(), app, *desktop, window.label, request_id, allow,
                                    always_allow.value_or(false), display_id, owner_epoch);
}

std::optional<nlohmann::ordered_json> snapshot() { return cc::process_state()->snapshot(); }

std::expected<void, std::string> stop(CallingWindow window, std::string request_id) {
  return cc::process_state()->stop_request(window.label, request_id);
}

std::expected<void, std::string> stop_execution(CallingWindow window, std::string execution_id) {
  return cc::process_state()->stop_execution(window.label, execution_id);
}

nlohmann::ordered_json policy_status(shell::App) { return cc::pointer_control_policy_status(); }

std::expected<void, std::string> set_policy(shell::App app, CallingWindow window, cc::PointerControlPolicy,
                                            std::uint32_t display_id, std::uint64_t owner_epoch) {
  return std::unexpected(cc::set_pointer_control_policy(app, window.label, display_id, owner_epoch));
}

}  // namespace

void register_pointer_commands(CommandTable& table) {
  table.add(sync("cursor_control_ready", &ready, AppHandle{}, Window{}, Json<std::string>{"requestId"},
                 Json<std::uint32_t>{"displayId"}, Json<std::uint64_t>{"ownerEpoch"}));
  table.add(sync("cursor_control_respond", &respond, AppHandle{}, Window{}, Json<std::string>{"requestId"},
                 Json<bool>{"allow"}, Json<std::optional<bool>>{"alwaysAllow"}, Json<std::uint32_t>{"displayId"},
                 Json<std::uint64_t>{"ownerEpoch"}));
  table.add(sync("cursor_control_snapshot", &snapshot));
  table.add(sync("cursor_control_stop", &stop, Window{}, Json<std::string>{"requestId"}));
  table.add(sync("cursor_control_stop_execution", &stop_execution, Window{}, Json<std::string>{"executionId"}));
  table.add(sync("pointer_control_policy_status", &policy_status, AppHandle{}));
  table.add(sync("set_pointer_control_policy", &set_policy, AppHandle{}, Window{},
                 Json<cc::PointerControlPolicy>{"policy", "PointerControlPolicy", nlohmann::json("ask_every_task")},
                 Json<std::uint32_t>{"displayId"}, Json<std::uint64_t>{"ownerEpoch"}));
}

}  // namespace app_lib::lib::commands
