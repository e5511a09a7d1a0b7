#pragma once
// get_permission_status: what this program may do on the computer, one report object (keys in
// ascending byte order). Only the user's own consent switch is a real gate here (the control and
// screen rows); the permissions that exist only on macOS are not applicable, and file access is
// tested on a path the agent names. Also the table of privacy settings panes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_lib/companion_core/desktop_actions/path_params.hpp"

namespace shell {
class App;
}

namespace app_lib::companion_core::desktop_actions {

inline constexpr std::string_view kLocalApiHost = "127.0.0.1";
inline constexpr int kLocalApiPort = 30680;

struct AppIdentity {
  std::string name;  // "Korvel" when the configuration names none
  std::string bundle_id;
  std::string version;
};
AppIdentity app_identity(const shell::App& app);

nlohmann::json post_event_permission_status();
// The list is accepted and dropped unread: `targets` is always empty.
nlohmann::json automation_permission_status(const std::vector<std::string>& target_apps);
enum class MacosApp : std::uint8_t { calendar, reminders };
nlohmann::json macos_app_permission_status(MacosApp app);

// The report from its parts: the consent rows and the file-access row as the consent module
// builds them.
nlohmann::json permission_report(const AppIdentity& identity, nlohmann::json accessibility,
                                 nlohmann::json screen_recording, nlohmann::json files,
                                 const std::vector<std::string>& target_apps);
// Reads the stored consent and tests test_path afresh.
nlohmann::json permission_report(const shell::App& app, const PermissionStatusParams& params);

// The settings page of a privacy pane ("microphone", "camera", "speech_recognition"; exact
// match), or none.
std::optional<std::string> privacy_settings_uri(std::string_view pane);
// "unknown pane <pane>; this platform has: microphone, camera, speech_recognition"
std::string unknown_pane_error(std::string_view pane);
// system_settings_open_pane: the page looked up and opened with the settings opener. This host
// has no pages behind those addresses, so a known pane answers "opening the pane stopped: ...".
std::expected<void, std::string> open_privacy_pane(std::string_view pane);

}  // namespace app_lib::companion_core::desktop_actions
