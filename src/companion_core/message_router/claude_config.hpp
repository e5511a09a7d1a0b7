#pragma once
// Where the Claude configuration folder is (the Claude app start lookup and the direct sessions
// read it).
#include <filesystem>
#include <optional>

namespace app_lib::companion_core::message_router {

// CLAUDE_CONFIG_DIR when set and not blank ("~" and "~/..." relative to the home), else the home
// joined with ".claude". The home is HOME, else USERPROFILE, each when not blank. None without a
// home where one is needed.
std::optional<std::filesystem::path> claude_config_dir();

}  // namespace app_lib::companion_core::message_router
