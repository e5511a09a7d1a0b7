// The user's answers to agents' requests to open risky local paths, given in the main window.
#include "app_lib/desktop_paths/approval_requests.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/modules.hpp"

namespace app_lib::lib::commands {

namespace {

namespace paths = app_lib::desktop_paths;

std::expected<void, std::string> allow(CallingWindow window, std::string token) {
  return paths::answer_path_approval(paths::pending_path_approvals(), window.label, token, true);
}

std::expected<void, std::string> decline(CallingWindow window, std::string token) {
  return paths::answer_path_approval(paths::pending_path_approvals(), window.label, token, false);
}

}  // namespace

void register_path_approval_commands(CommandTable& table) {
  table.add(sync("allow_path_approval", &allow, Window{}, Json<std::string>{"approvalToken"}));
  table.add(sync("decline_path_approval", &decline, Window{}, Json<std::string>{"approvalToken"}));
}

}  // namespace app_lib::lib::commands
