#pragma once
// The Korvel extension's state in a Chromium-family browser, read from the browser's profile
// files (Local State, Secure Preferences, Preferences) without asking the browser. Files are only
// read. Blocking: run these off the runtime's workers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace app_lib::companion_core::korvel_browser {

// Ordered: where several are combined, the highest wins.
enum class ExtensionState : std::uint8_t { absent = 0, disabled = 1, turned_off = 2, on = 3 };

// The state of one extension settings entry (never absent).
ExtensionState entry_extension_state(const nlohmann::json& entry);
// The highest state of the ids' entries in one preference file; none when no id has an entry
// (or the file is missing or not JSON). An entry without `path` counts as absent.
std::optional<ExtensionState> extension_state_in_file(const std::filesystem::path& folder, std::string_view file,
                                                      std::span<const std::string_view> ids);
// A profile folder's state: its Secure Preferences, else its Preferences.
std::optional<ExtensionState> profile_folder_state(const std::filesystem::path& profile,
                                                   std::span<const std::string_view> ids);
// The highest state over every profile of a user-data folder; absent when nothing counts.
ExtensionState profile_extension_state(const std::filesystem::path& user_data, std::span<const std::string_view> ids);
// The profile folder name that Local State names as last used ("Default" unless it is one plain
// path component).
std::string last_used_profile(const std::filesystem::path& user_data);

// By a catalogue browser's application name, under this user's configuration folder (or the one
// given): the last-used profile's state, and the highest over all profiles. Absent for a name
// outside the catalogue or a browser without user data here.
ExtensionState extension_state_in_last_profile(std::string_view app_name,
                                               const std::optional<std::filesystem::path>& config_home = std::nullopt);
ExtensionState extension_state_in_any_profile(std::string_view app_name,
                                              const std::optional<std::filesystem::path>& config_home = std::nullopt);

}  // namespace app_lib::companion_core::korvel_browser
