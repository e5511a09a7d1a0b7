#pragma once
// The shell's permission catalogue: the named permissions of its facilities and plugins.
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace app_lib::lib {

// Commands of one facility and the ones its default set grants.
struct FacilityCommands {
  std::string key;  // catalogue key: "core:window", "opener", ...
  std::vector<std::string> commands;
  std::vector<std::string> default_grants;  // permission identifiers of the default set
};

// The 17 facilities with commands (the "core" entry, which only groups default sets, is not
// among them), in catalogue order.
const std::vector<FacilityCommands>& facility_commands();

// "allow-" + the command with '_' turned into '-'.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// 18 entries, ordered by key.
shell::PermissionCatalogue permission_catalogue();

}  // namespace app_lib::lib
