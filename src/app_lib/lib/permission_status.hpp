#pragma once
// The operating-system permissions that voice input and desktop actions depend on, as the web
// UI sees them. Only the microphone and online speech recognition exist to be asked about
// here; the other permissions are reported as absent.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace platform::registry {
class Registry;
}

namespace shell {
class App;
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

// Whether the user accepted online speech recognition: "HasAccepted" is a number other than 0.
bool speech_recognition_accepted(const platform::registry::Registry& registry);

// The answer of "check_voice_permissions" and "preflight_voice_permissions". Both checks read
// stored values and cannot time out, so `timed_out` is always false.
struct VoicePermissionStatus {
  bool microphone = false;
  bool speech_recognition = false;
  bool timed_out = false;
  bool operator==(const VoicePermissionStatus&) const = default;
};
nlohmann::ordered_json to_json(const VoicePermissionStatus& status);

VoicePermissionStatus check_voice_permissions(const platform::registry::Registry& registry,
                                              const std::optional<std::filesystem::path>& executable);

// Starts the system recogniser's engine thread (at once when it already runs); the error text
// when it cannot. The dictation engine installs it when it registers its state; until then a
// preflight starts nothing.
using PreflightEngineStart = std::function<std::expected<void, std::string>(shell::App& app)>;
void set_preflight_engine_start(PreflightEngineStart start);
PreflightEngineStart preflight_engine_start();

// The checks of check_voice_permissions; when both pass and `start` is given, the engine is
// started. A failed start is written to `errors` as "[preflight] dictation engine failed to
// start: <text>" and leaves the answer as it is.
VoicePermissionStatus preflight_voice_permissions(shell::App& app, const platform::registry::Registry& registry,
                                                  const std::optional<std::filesystem::path>& executable,
                                                  const PreflightEngineStart& start, std::ostream& errors);

}  // namespace app_lib::lib
