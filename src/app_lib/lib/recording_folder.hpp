#pragma once
// The screen-recording folder setting: where screen recordings are saved. The user's choice is
// kept in "screen-recording-settings.json" in the application's local data folder and read
// again every time it is needed; without a choice the folder is Korvel/Recordings in the
// user's Downloads folder.
//
// The operations take the application (for its identifier, its windows and its events) and
// the known folders that stand in for the shell's path service; the overloads without them use
// the process environment.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace shell {
class App;
}
namespace platform {
class KnownFolders;
}

namespace app_lib::lib {

inline constexpr std::string_view kRecordingSettingsFileName = "screen-recording-settings.json";
inline constexpr std::string_view kRecordingSettingsChangedEvent = "screen-recording-settings-changed";
inline constexpr std::string_view kRecordingFolderDialogTitle = "Save Korvel recordings in";
inline constexpr std::uint32_t kRecordingSettingsVersion = 1;
inline constexpr std::size_t kMaxRecordingFolderBytes = 4096;

inline constexpr std::string_view kRecordingPathRuleMessage = "Choose an absolute recording folder path.";
inline constexpr std::string_view kRecordingSettingDamaged =
    "The recording folder setting is damaged. Choose a folder again.";
inline constexpr std::string_view kRecordingSettingNewerVersion =
    "This recording folder setting needs a newer Korvel version.";
inline constexpr std::string_view kRecordingFolderUnavailable = "The selected recording folder is unavailable.";
inline constexpr std::string_view kRecordingSettingsWindowOnly = "This can only be changed in Korvel Settings.";

// The answer of the three commands: {"directory": effective folder, "defaultDirectory": ...}.
struct ScreenRecordingSettings {
  std::string directory;
  std::string default_directory;
  bool operator==(const ScreenRecordingSettings&) const = default;
};
nlohmann::ordered_json to_json(const ScreenRecordingSettings& settings);

// The content of the settings file.
struct RecordingFolderSetting {
  std::uint32_t version = 0;
  std::optional<std::string> directory;
  bool operator==(const RecordingFolderSetting&) const = default;
};

// Reads the settings file strictly: an object with `version` (u32, required) and `directory`
// (text or null, may be absent) and no other key, or an array of exactly those two; only white
// space after it. The error is the reader's message.
std::expected<RecordingFolderSetting, std::string> parse_recording_folder_setting(std::string_view bytes);

// The folder path rule: absolute on this host, at most 4,096 bytes of UTF-8, no character below
// U+0020 or from U+007F to U+009F. Otherwise "Choose an absolute recording folder path."
std::expected<void, std::string> check_recording_folder_path(std::string_view folder);

// The path of the settings file in the application's local data folder, or the path service's
// error ("unknown path"). Touches no file.
std::expected<std::filesystem::path, std::string> recording_settings_file_path(
    const shell::App& app, const platform::KnownFolders& folders);

// The default folder: Downloads/Korvel/Recordings (not created), or "Cannot find your Downloads
// folder: unknown path".
std::expected<std::filesystem::path, std::string> default_recording_folder(const platform::KnownFolders& folders);
std::expected<std::filesystem::path, std::string> default_recording_folder();

// The effective folder: the stored choice, or the default without one. Errors: the path
// service's, "Cannot read the recording folder setting: <system text>", the damaged and the
// version message, the path rule's message, the default folder's error. Whether the folder
// exists is not looked at.
std::expected<std::filesystem::path, std::string> read_recording_folder_setting(
    const shell::App& app, const platform::KnownFolders& folders);
std::expected<std::filesystem::path, std::string> read_recording_folder_setting(const shell::App& app);

// Body of "screen_recording_settings": the effective and the default folder as text.
std::expected<ScreenRecordingSettings, std::string> recording_folder_settings(
    const shell::App& app, const platform::KnownFolders& folders);
std::expected<ScreenRecordingSettings, std::string> recording_folder_settings(const shell::App& app);

// Checks the folder (path rule, an existing folder, a write probe), stores it (none: clears the
// choice), announces "screen-recording-settings-changed" to every window and answers the new
// settings. A failed save leaves the previous file as it was.
std::expected<ScreenRecordingSettings, std::string> save_recording_folder(
    shell::App& app, const platform::KnownFolders& folders, const std::optional<std::string>& folder);
std::expected<ScreenRecordingSettings, std::string> save_recording_folder(shell::App& app,
                                                                          const std::optional<std::string>& folder);

// Whether the window may change the setting: "main" or a "display-" overlay.
bool may_change_recording_folder(std::string_view window_label);

// Body of "set_screen_recording_directory" (argument `directory`: text or null).
std::expected<ScreenRecordingSettings, std::string> set_recording_folder(
    shell::App& app, const platform::KnownFolders& folders, std::string_view window_label,
    const std::optional<std::string>& folder);
std::expected<ScreenRecordingSettings, std::string> set_recording_folder(shell::App& app,
                                                                         std::string_view window_label,
                                                                         const std::optional<std::string>& folder);

// Body of "choose_screen_recording_directory": the folder dialog "Save Korvel recordings in",
// opening in the effective folder (or the default one), belonging to the calling window; none
// when the user cancels (nothing saved), else the save's answer. The dialog blocks the calling
// thread: run it on a blocking worker.
std::expected<std::optional<ScreenRecordingSettings>, std::string> choose_recording_folder(
    shell::App& app, const platform::KnownFolders& folders, std::string_view window_label);
std::expected<std::optional<ScreenRecordingSettings>, std::string> choose_recording_folder(
    shell::App& app, std::string_view window_label);

// The JSON answer of "choose_screen_recording_directory": the settings object, or null.
nlohmann::ordered_json recording_folder_payload(const std::optional<ScreenRecordingSettings>& settings);

// A path as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace app_lib::lib
