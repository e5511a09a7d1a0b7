#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace app_lib::companion_core::korvel_browser::host_channel_windows {

// Start-up check of the browser bridge: when an argument after the program path begins with
// "chrome-extension://", runs the native-messaging relay on this thread to its end.
// Returns (role taken, exit code).
std::pair<bool, int> run_native_host_if_requested();

// The test behind it: whether an argument after the first is at least 19 bytes long and begins
// with "chrome-extension://" (bytes, case-sensitive).
bool host_mode_requested(const std::vector<std::string>& args);

// The browser bridge's pipe: the socket "korvel-browser-<uid>" in this user's private runtime
// folder. The application listens there; host processes connect to it. Error: a text.
std::expected<std::string, std::string> pipe_name();
// The same name inside a given runtime folder.
std::string pipe_name_in(const std::filesystem::path& runtime_dir);

}  // namespace app_lib::companion_core::korvel_browser::host_channel_windows
