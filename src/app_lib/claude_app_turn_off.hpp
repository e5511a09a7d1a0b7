#pragma once
// Turning off one of the Claude desktop app's shortcuts in one profile by changing Claude's
// settings file while no Claude process of that profile runs; and the atomic file write used
// across the program.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/claude_app_shortcuts/profiles.hpp"

namespace app_lib::claude_app_turn_off {

using claude_app_shortcuts::Profile;
using lib::ClaudeSetting;

// Atomic file write used across the program: creates the target's folder (and missing
// ancestors), writes the bytes to a new temporary sibling ".<uuid>.tmp", flushes it to disk and
// renames it over the target. A path without a parent folder fails with "no parent folder";
// other failures give the system's error text, leave the target as it was and remove the
// temporary file.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);

enum class TurnOffOutcome { turned_off, restarted, claude_running, quit_unchanged, already_once, unsupported };
// "turnedOff", "restarted", "claudeRunning", "quitUnchanged", "alreadyOnce", "unsupported"
std::string_view outcome_text(TurnOffOutcome outcome);

// No content (missing file), the text, or an error text ("Claude's settings file is too large",
// "stream did not contain valid UTF-8", the system's text).
std::expected<std::optional<std::string>, std::string> read_settings_file(const std::filesystem::path& path);

// The settings with "globalShortcut" set to the empty text, members sorted and indented by two;
// none for the voice setting (nothing to change); or the error text.
std::expected<std::optional<std::string>, std::string> settings_without_shortcut(
    const std::optional<std::string>& content, ClaudeSetting setting);

std::expected<TurnOffOutcome, std::string> turn_off(const claude_app_shortcuts::ClaudeHost& host,
                                                    const std::vector<std::filesystem::path>& candidates,
                                                    const std::filesystem::path& record_path, const Profile& profile,
                                                    ClaudeSetting setting, bool automatic);

// Takes the profiles lock for the whole run, finds the profile and turns the shortcut off.
std::expected<TurnOffOutcome, std::string> turn_off_blocking(const claude_app_shortcuts::ClaudeHost& host,
                                                             const std::filesystem::path& record_path,
                                                             const Profile& profile, ClaudeSetting setting,
                                                             bool automatic);

}  // namespace app_lib::claude_app_turn_off
