#pragma once
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_snapshot.hpp"

namespace app_lib::companion_core::desktop_working_window {

// {"source": "frontmost", "window": ...} for the focused eligible window, else the first eligible
// one in list order; null when none.
nlohmann::json working_window(const std::vector<desktop_snapshot::DesktopWindow>& windows);

}  // namespace app_lib::companion_core::desktop_working_window
