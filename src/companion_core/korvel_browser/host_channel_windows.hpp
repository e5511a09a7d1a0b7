#pragma once
#include <utility>

namespace app_lib::companion_core::korvel_browser::host_channel_windows {

// Start-up check of the browser bridge: when an argument after the program path begins with
// "chrome-extension://", runs the native-messaging relay on this thread to its end.
// Returns (role taken, exit code).
std::pair<bool, int> run_native_host_if_requested();

}  // namespace app_lib::companion_core::korvel_browser::host_channel_windows
