#pragma once
// The answer of get_outcome_capabilities: every outcome route this platform offers, in a fixed
// order of preference (accessibility first, then the physical pointer).
#include <nlohmann/json.hpp>

namespace app_lib::companion_core::desktop_outcome_router {

nlohmann::json outcome_capabilities();

}  // namespace app_lib::companion_core::desktop_outcome_router
