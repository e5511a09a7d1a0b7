#pragma once
// The child-process command of a background setup run.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/companion_core/runtime_setup/plan.hpp"
#include "base/process/process.hpp"

namespace app_lib::companion_core::runtime_setup::background {

// A program plan runs the program by argv (PATH never searched) in the home folder with PATH =
// the setup PATH, CODEX_NON_INTERACTIVE=1 and NO_COLOR=1; with a Claude configuration folder
// it also sets CLAUDE_CONFIG_DIR and drops the inherited Claude credentials. A script plan is
// only ever typed into the visible console: "a setup script cannot run in the background".
std::expected<base::process::Command, std::string> build_setup_command(
    const SetupPlan& plan, std::string_view setup_path, const std::filesystem::path& home,
    const std::optional<std::filesystem::path>& claude_config_dir);

}  // namespace app_lib::companion_core::runtime_setup::background
