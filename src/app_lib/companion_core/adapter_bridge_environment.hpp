#pragma once
// The bridge's command line and environment: the Node program with the bridge script and one
// flag, PATH and the bundled OpenCode program, and the managed runtime credentials (each unless
// this process already gives the variable a non-empty value) with KORVEL_MANAGED_ENV_KEYS
// listing the ones set.
#include <string_view>

#include "base/process/process.hpp"

namespace app_lib::companion_core::adapter_bridge {
struct CompanionResources;
}

namespace app_lib::companion_core::adapter_bridge_environment {

inline constexpr std::string_view kManagedEnvKeys = "KORVEL_MANAGED_ENV_KEYS";
inline constexpr std::string_view kOpencodeBin = "KORVEL_STARTER_OPENCODE_BIN";

// Program, arguments and environment; the caller sets the standard streams. Cannot fail.
base::process::Command bridge_command(const adapter_bridge::CompanionResources& resources, std::string_view flag);

}  // namespace app_lib::companion_core::adapter_bridge_environment
