#include "app_lib/lib/permission_status.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "app_lib/lib/system_services.hpp"
#include "platform/registry.hpp"

namespace app_lib::lib {
namespace {

using platform::registry::Hive;

constexpr std::string_view kMicrophonePolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\AppPrivacy";
constexpr std::string_view kMicrophonePolicyValue = "LetAppsAccessMicrophone";
constexpr std::uint32_t kPolicyForceDeny = 2;
constexpr std::string_view kMicrophoneConsentKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\"
    "microphone";
constexpr std::string_view kSpeechPrivacyKey =
    "Software\\Microsoft\\Speech_OneCore\\Settings\\OnlineSpeechPrivacy";

using base::text::equals_ignoring_ascii_case;

bool consent_denied(const platform::registry::Registry& registry, Hive hive,
                    const std::string& key) {
  const auto units = registry.get_string(hive, key, "Value");
  if (!units) return false;
  const auto text = base::text::utf16_to_utf8(*units);
  if (!text) return false;
  return equals_ignoring_ascii_case(base::text::trim_white_space(*text), "deny");
}

}  // namespace

nlohmann::ordered_json to_json(const PermissionStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["accessibility"] = status.accessibility;
  out["accessibility_api"] = status.accessibility_api;
  out["post_event"] = status.post_event;
  out["microphone"] = status.microphone;
  out["microphone_effective"] = status.microphone_effective;
  out["voice_preflight_ok"] = status.voice_preflight_ok;
  out["screen_recording"] = status.screen_recording;
  out["screen_recording_effective"] = status.screen_recording_effective;
  return out;
}

bool microphone_consent(const platform::registry::Registry& registry,
                        const std::optional<std::filesystem::path>& executable) {
  const auto policy =
      registry.get_dword(Hive::LocalMachine, kMicrophonePolicyKey, kMicrophonePolicyValue);
  if (policy && *policy == kPolicyForceDeny) return false;

  const std::string consent_key(kMicrophoneConsentKey);
  const std::string non_packaged = consent_key + "\\NonPackaged";
  if (consent_denied(registry, Hive::LocalMachine, consent_key)) return false;
  if (consent_denied(registry, Hive::CurrentUser, consent_key)) return false;
  if (consent_denied(registry, Hive::CurrentUser, non_packaged)) return false;
  if (executable) {
    std::string program = executable->string();
    std::replace(program.begin(), program.end(), '\\', '#');
    if (consent_denied(registry, Hive::CurrentUser, non_packaged + "\\" + program)) return false;
  }
  return true;
}

bool microphone_consent() {
  return microphone_consent(platform::registry::registry(), current_executable_path());
}

PermissionStatus read_permission_status(const platform::registry::Registry& registry,
                                        const std::optional<std::filesystem::path>& executable) {
  PermissionStatus status;
  if (!microphone_consent(registry, executable)) return status;
  status.microphone = true;
  status.microphone_effective = true;
  status.voice_preflight_ok = speech_recognition_accepted(registry);
  return status;
}

bool speech_recognition_accepted(const platform::registry::Registry& registry) {
  const auto accepted = registry.get_dword(Hive::CurrentUser, kSpeechPrivacyKey, "HasAccepted");
  return accepted && *accepted != 0;
}

nlohmann::ordered_json to_json(const VoicePermissionStatus& status) {
  nlohmann::ordered_json out;
  out["microphone"] = status.microphone;
  out["speech_recognition"] = status.speech_recognition;
  out["timed_out"] = status.timed_out;
  return out;
}

VoicePermissionStatus check_voice_permissions(const platform::registry::Registry& registry,
                                              const std::optional<std::filesystem::path>& executable) {
  return VoicePermissionStatus{microphone_consent(registry, executable), speech_recognition_accepted(registry), false};
}

namespace {
std::mutex g_engine_start_lock;
PreflightEngineStart g_engine_start;
}  // namespace

void set_preflight_engine_start(PreflightEngineStart start) {
  std::lock_guard guard(g_engine_start_lock);
  g_engine_start = std::move(start);
}

PreflightEngineStart preflight_engine_start() {
  std::lock_guard guard(g_engine_start_lock);
  return g_engine_start;
}

VoicePermissionStatus preflight_voice_permissions(shell::App& app, const platform::registry::Registry& registry,
                                                  const std::optional<std::filesystem::path>& executable,
                                                  const PreflightEngineStart& start, std::ostream& errors) {
  VoicePermissionStatus status = check_voice_permissions(registry, executable);
  if (status.microphone && status.speech_recognition && start) {
    if (auto started = start(app); !started)
      errors << "[preflight] dictation engine failed to start: " << started.error() << '\n' << std::flush;
  }
  return status;
}

PermissionStatus read_permission_status() {
  return read_permission_status(platform::registry::registry(), current_executable_path());
}

}  // namespace app_lib::lib
