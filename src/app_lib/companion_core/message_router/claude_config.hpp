#pragma once
// Where the Claude configuration folder is (the Claude app start lookup and the direct sessions
// read it).
#include <filesystem>
#include <optional>

#include "platform/host.hpp"

namespace app_lib::companion_core::message_router {

// CLAUDE_CONFIG_DIR when set and not blank ("~" and "~/..." or "~\..." relative to the home),
// else the home joined with ".claude". The home is HOME, else USERPROFILE, each when not blank
// (Unicode white space); the value itself, untrimmed, is the path. A CLAUDE_CONFIG_DIR that is
// not valid UTF-8 is taken as it is. None without a home where one is needed. The folder's
// existence is not checked.
std::optional<std::filesystem::path> claude_config_dir();
// The same over the given variables.
std::optional<std::filesystem::path> claude_config_dir(const platform::host::Env& env);

}  // namespace app_lib::companion_core::message_router
