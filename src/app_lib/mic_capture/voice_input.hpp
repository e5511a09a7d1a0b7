#pragma once
// The choice of a microphone: the capture endpoints and their kinds, the automatic choice, the
// resolution of an InputChoice to a device of the audio host, and the device list of the
// `list_voice_input_devices` command.
//
// Threads: every function may run on any thread; resolution blocks for the host's listing.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/mic_capture/mic_capture.hpp"

namespace app_lib::voice_input_endpoint_override {

inline constexpr std::string_view kTarget = "app_lib::voice_input_endpoint_override";

enum class EndpointKind { BuiltIn, Wired, Bluetooth, Virtual, Other };
std::string_view kind_log_name(EndpointKind kind);   // "BuiltIn", ...
std::string_view kind_json_text(EndpointKind kind);  // "built_in", ...

// By the enumerator (upper-cased): "" Other; "BTH…" Bluetooth; "USB" Wired; "SWD"/"ROOT"
// Virtual; "ACPI"/"HDAUDIO"/"SOUNDWIRE"/"INTELAUDIO" BuiltIn when a microphone with integrated
// jacks, else Wired; anything else Other.
EndpointKind classify_endpoint(std::string_view enumerator, bool microphone_form_factor, bool jacks_integrated);

struct ListedEndpoint {
  std::string id;
  std::string name;  // empty when unreadable
  bool is_default = false;
  EndpointKind kind = EndpointKind::Other;
  std::string enumerator;
};
struct EndpointList {
  std::vector<ListedEndpoint> endpoints;
  bool properties_unreadable = false;
  std::optional<std::string> default_id;
};
std::expected<EndpointList, std::string> list_capture_endpoints(platform::audio::AudioHost& host);

}  // namespace app_lib::voice_input_endpoint_override

namespace app_lib::mic_capture {

using voice_input_endpoint_override::EndpointKind;

struct CaptureEndpoint {
  std::string id;
  std::string name;
  bool is_system_default = false;
  EndpointKind kind = EndpointKind::Other;
  friend bool operator==(const CaptureEndpoint&, const CaptureEndpoint&) = default;
};

std::expected<voice_input_endpoint_override::EndpointList, std::string> enumerate_inputs(VoiceRuntime& runtime);
std::expected<std::vector<CaptureEndpoint>, std::string> list_input_devices(VoiceRuntime& runtime);

}  // namespace app_lib::mic_capture

namespace app_lib::voice_input_windows {

using mic_capture::CaptureEndpoint;
using mic_capture::EndpointKind;
using mic_capture::InputChoice;
using mic_capture::VoiceRuntime;

inline constexpr std::string_view kTarget = "app_lib::voice_input_windows";

// Stable sort by the lower-cased name as bytes, then by id.
std::vector<CaptureEndpoint> sort_endpoints(std::vector<CaptureEndpoint> endpoints);

struct Chosen {
  std::optional<CaptureEndpoint> endpoint;
  std::string reason;  // "explicit", "explicit_missing", "automatic_default", ...
};
Chosen automatic_endpoint(const std::vector<CaptureEndpoint>& endpoints);
Chosen choose_endpoint(const InputChoice& choice, const std::vector<CaptureEndpoint>& endpoints);

struct FoundEndpoint {
  std::optional<voice_input_endpoint_override::ListedEndpoint> endpoint;
  std::string reason;
};
// Chooses and logs the choice with the label.
FoundEndpoint find_endpoint(const voice_input_endpoint_override::EndpointList& listing, const InputChoice& choice,
                            std::string_view label);

struct ResolvedInput {
  std::optional<std::string> endpoint_id;
  std::shared_ptr<platform::audio::Device> device;
};
// None when the system has no default input either.
std::optional<ResolvedInput> resolve_input_device(VoiceRuntime& runtime, const InputChoice& choice,
                                                  std::string_view label);

// The sorted endpoints and the automatic choice's id.
std::expected<std::pair<std::vector<CaptureEndpoint>, std::optional<std::string>>, std::string> list_devices(
    VoiceRuntime& runtime);

}  // namespace app_lib::voice_input_windows

namespace app_lib::voice_input {
// The body of `list_voice_input_devices`: the reply (as a value, or as its JSON text) or the
// listing's error text. Blocking: the sound server is asked.
std::expected<nlohmann::ordered_json, std::string> voice_input_devices_answer(mic_capture::VoiceRuntime& runtime);
std::expected<std::string, std::string> list_voice_input_devices(mic_capture::VoiceRuntime& runtime);
// {"devices":[{"id","name","kind","is_system_default"}],"automatic_id": text or null}
nlohmann::ordered_json voice_input_devices_json(const std::vector<mic_capture::CaptureEndpoint>& endpoints,
                                                const std::optional<std::string>& automatic_id);
std::string serialize_voice_input_devices(const std::vector<mic_capture::CaptureEndpoint>& endpoints,
                                          const std::optional<std::string>& automatic_id);
}  // namespace app_lib::voice_input

namespace app_lib::mic_capture_restart {
// After a device change: default_input, device_returned or none.
std::optional<mic_capture::RestartReason> device_change_reason(const mic_capture::InputChoice& choice,
                                                               const std::optional<std::string>& endpoint_id,
                                                               const std::vector<mic_capture::CaptureEndpoint>& endpoints);
}  // namespace app_lib::mic_capture_restart
