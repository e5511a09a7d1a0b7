#include "app_lib/companion_core/runtime_setup/command.hpp"

#include "app_lib/companion_core/runtime_claude_sign_in.hpp"

namespace app_lib::companion_core::runtime_setup::background {

std::expected<base::process::Command, std::string> build_setup_command(
    const SetupPlan& plan, std::string_view setup_path, const std::filesystem::path& home,
    const std::optional<std::filesystem::path>& claude_config_dir) {
  if (plan.script) return std::unexpected(std::string("a setup script cannot run in the background"));
  base::process::Command command;
  command.argv.push_back(plan.program);
  for (const auto& arg : plan.args) command.argv.push_back(arg);
  command.search_path = false;
  command.dir(home);
  command.set_env("PATH", std::string(setup_path));
  command.set_env("CODEX_NON_INTERACTIVE", "1");
  command.set_env("NO_COLOR", "1");
  runtime_claude_auth::apply_claude_config_dir(command, claude_config_dir);
  return command;
}

}  // namespace app_lib::companion_core::runtime_setup::background
