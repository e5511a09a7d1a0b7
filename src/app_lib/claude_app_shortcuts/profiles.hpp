#pragma once
// Claude's settings folders and files, the profiles the shortcut commands work on, and the
// program's record of remembered profile folders and turned-off shortcuts.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app_lib/claude_app_process.hpp"
#include "app_lib/lib/argument_records.hpp"

namespace app_lib::claude_app_shortcuts {

using lib::ClaudeSetting;
using claude_app_process::ClaudeAppProcess;
using claude_app_process::ClaudeHost;

// No folder: the default profile; a folder: a custom profile (normalised).
using Profile = std::optional<std::filesystem::path>;

inline constexpr std::string_view kSettingsFileName = "claude_desktop_config.json";

struct ClaudeProfilesRecord {
  std::set<std::filesystem::path> folders;
  std::set<std::pair<Profile, ClaudeSetting>> turned_off;
  bool operator==(const ClaudeProfilesRecord&) const = default;
};

// Serialises the profile work of both shortcut commands; held briefly by the reading command,
// for a whole run by the turn-off. Taken from blocking work only.
std::mutex& profiles_lock();

// <application data folder>/claude-profiles.json, or the path service's error.
std::expected<std::filesystem::path, std::string> profiles_file(const ClaudeHost& host);

// The candidates for the default profile's settings file: every "Claude_" entry of the local
// data folder's "Packages" (listing order), then the roaming "Claude" folder's file.
std::vector<std::filesystem::path> standard_config_files(const ClaudeHost& host);
std::vector<std::filesystem::path> standard_config_folders(std::span<const std::filesystem::path> files);
std::vector<std::filesystem::path> standard_config_folders(const ClaudeHost& host);

std::vector<std::filesystem::path> config_candidates_for_profile(const Profile& profile,
                                                                 std::span<const std::filesystem::path> standard_files);

// Empty when the file is missing or cannot be read as a record; a file that exists but is not
// a record is moved aside to "<name>.bad" so the next write does not destroy it.
ClaudeProfilesRecord read_profiles_record(const std::filesystem::path& path);
// The record in a file's text: {"folders": [...], "turnedOff": [[profile or null, setting]...]}
// (either member may be missing) or the same two as an array; none for anything else.
std::optional<ClaudeProfilesRecord> parse_profiles_record(std::string_view text);
// Compact JSON, atomically; "path contains invalid UTF-8 characters" for a path that is not text.
std::expected<void, std::string> write_profiles_record(const ClaudeProfilesRecord& record,
                                                       const std::filesystem::path& path);
std::string profiles_record_json(const ClaudeProfilesRecord& record);

// Adds the custom folders of the processes; whether the set grew.
bool remember_running_folders(ClaudeProfilesRecord& record, std::span<const ClaudeAppProcess> processes);

// The existing custom folders of the processes and of the record, sorted, once each.
std::vector<std::filesystem::path> existing_profile_folders(std::span<const ClaudeAppProcess> processes,
                                                            const std::set<std::filesystem::path>& remembered);

// The default profile (when a standard settings folder exists), then the existing custom folders.
std::vector<Profile> list_profiles(std::span<const std::filesystem::path> standard_files,
                                   std::span<const ClaudeAppProcess> processes,
                                   const std::set<std::filesystem::path>& remembered);

// The folder as the file system reports it (links resolved) when it exists, else as given;
// rebuilt from its components ("." and doubled separators dropped).
std::filesystem::path normalize_folder(const std::filesystem::path& path);

// Classifies a "claude.exe" process from its arguments (none: unreadable); none for a helper.
std::optional<ClaudeAppProcess> chromium_main_user_data_dir(
    std::uint32_t pid, const std::optional<std::vector<std::string>>& arguments,
    std::optional<std::filesystem::path> image_path, std::span<const std::filesystem::path> standard_folders);

bool valid_text_path(const std::filesystem::path& path);

}  // namespace app_lib::claude_app_shortcuts
