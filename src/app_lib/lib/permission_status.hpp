#pragma once
// The operating-system permissions that voice input and desktop actions depend on, as the web
// UI sees them. Only the microphone and online speech recognition exist to be asked about
// here; the other permissions are reported as absent.
#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace platform::registry {
class Registry;
}

namespace app_lib::lib {

struct PermissionStatus {
  bool accessibility = false;
  bool accessibility_api = false;
  bool post_event = false;
  bool microphone = false;
  bool microphone_effective = false;
  bool voice_preflight_ok = false;
  bool screen_recording = false;
  bool screen_recording_effective = false;

  bool operator==(const PermissionStatus&) const = default;
};

// The record with its eight keys in declaration order.
nlohmann::ordered_json to_json(const PermissionStatus& status);

// Whether the microphone may be used: false when the machine policy forbids it or a consent
// value (the machine's, the user's, the user's for desktop programs, the user's for this
// executable) says "deny"; true otherwise, also when nothing is recorded. `executable` names
// the program's own consent subkey (its path with each backslash as "#"); without it that key
// is not read.
bool microphone_consent(const platform::registry::Registry& registry,
                        const std::optional<std::filesystem::path>& executable);
bool microphone_consent();  // the process registry and the running executable

// Reads the status afresh. Never fails: unreadable values count as not denied and not
// accepted.
PermissionStatus read_permission_status(const platform::registry::Registry& registry,
                                        const std::optional<std::filesystem::path>& executable);
PermissionStatus read_permission_status();

}  // namespace app_lib::lib
