#pragma once
// Makes the folder of an OpenCode session appear in the OpenCode desktop app: when the app's
// saved state does not list the folder among its local projects, a hand-off opens it there.
// Runs in the background; never delays or fails the session start.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class KnownFolders;
}

namespace app_lib::companion_core::opencode_app_projects {

// The app's state file: the roaming application data folder (the user's configuration folder
// here) / "ai.opencode.desktop" / "opencode.global.dat"; none when that folder is unknown.
std::optional<std::filesystem::path> state_file_path(const platform::KnownFolders& folders);

// The folder in display form when the app does not list it yet; none when the folder cannot be
// resolved or the app lists it (compared in canonical form).
std::optional<std::string> unlisted_folder(std::string_view folder, const std::optional<std::string>& state_contents);

// A canonical path without an extended-length prefix ("\\?\UNC\" gives "\\", "\\?\" nothing).
std::string display_path(std::string_view canonical);

// Queues the hand-off for `folder` when the app does not list it. Blocking.
using Enqueue = std::function<void(const std::string& folder)>;
void check_project(std::string_view folder, const platform::KnownFolders& folders, const Enqueue& enqueue);

// Runs check_project for the process's folders and hand-off as a blocking-pool job and returns
// at once.
void hand_off_project(std::string folder);

}  // namespace app_lib::companion_core::opencode_app_projects
