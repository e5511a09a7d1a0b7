#pragma once
// The recogniser's microphone when it is not the system's default input: the chosen input
// becomes this program's own default for the capture flow and its three roles (the system and
// other programs keep theirs, see AudioHost::set_process_default_input), and the system's default
// comes back when dictation lets go of it.
//
// An override is never set without its marker first: an empty file
// "voice-input-endpoint-override" in the local data folder says that one may be in force, so a
// run that ended without clearing it (a crash) has it cleared by the next launch before anything
// reads the default again.
//
// Threads: every operation takes the state's lock (VoiceRuntime::endpoint_override_mutex) for
// its whole run, host calls included, except that apply_recogniser_override opens its capture
// after letting go of it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app_lib/mic_capture/voice_input.hpp"

namespace platform::audio {
class AudioHost;
}

namespace app_lib::voice_input_endpoint_override {

inline constexpr std::string_view kMarkerName = "voice-input-endpoint-override";


// One per program (in its VoiceRuntime), under VoiceRuntime::endpoint_override_mutex.
struct OverrideState {
  std::optional<std::string> default_id;  // the system's default input, as last read
  std::optional<std::string> current_id;  // what the recogniser records from since the last apply
  std::optional<std::filesystem::path> marker_path;  // none: no override in this run
  bool held = false;               // while set, restore_default leaves everything as it is
  bool override_recorded = false;  // the marker was written (or found) and not cleared since
};

// ---- the primitives over the audio host ----
struct PolicyHandle {
  std::string variant;  // the name of the policy that answered
};
std::expected<PolicyHandle, std::string> activate_audio_policy(platform::audio::AudioHost& host);
// Sets (or with none clears) the program's default input for roles 0, 1 and 2 in turn; a failing
// role does not stop the others. The error: the first failing role's text.
std::expected<void, std::string> set_default_endpoint(platform::audio::AudioHost& host, const PolicyHandle& handle,
                                                      const std::optional<std::string>& endpoint_id);
// The calling thread's apartment for diagnostics: there is none outside COM, so "none".
std::string describe_apartment();

// ---- the override's life ----
// At launch, before the dictation engine starts: where the marker lives, and whether a marker of
// an earlier run is there. An error for the local data folder means no override in this run.
void note_left_over_override(mic_capture::VoiceRuntime& runtime,
                             const std::expected<std::filesystem::path, std::string>& local_data_dir);

// The endpoint listing of the microphone capture: the left-over override cleared first (unless
// held), then the listing with the default read just before.
std::expected<EndpointList, std::string> list_endpoints_with_default(mic_capture::VoiceRuntime& runtime);

struct AppliedCapture {
  std::optional<std::string> endpoint_id;  // what the recogniser records from
  mic_capture::LiveFeed feed;
};
// The decision of each build or rebuild of the recogniser, without opening anything: overrides
// when the requested input is not the default (or is a built-in one while a Bluetooth input is
// present). The endpoint the recogniser records from: the resolved one after an override, else
// the system's default (which the program's default input then answers).
std::optional<std::string> select_recogniser_input(mic_capture::VoiceRuntime& runtime,
                                                   const mic_capture::InputChoice& choice);

// Each time the recogniser builds or rebuilds: overrides when the requested input is not the
// default (or is a built-in one while a Bluetooth input is present), then opens the capture on
// the resolved input after an override, on the system's default otherwise.
AppliedCapture apply_recogniser_override(mic_capture::VoiceRuntime& runtime, const mic_capture::InputChoice& choice,
                                         mic_capture::CapturePurpose purpose,
                                         std::shared_ptr<mic_capture::RecordingBuffer> recording,
                                         mic_capture::OnLost on_lost);

// `current_id` while held; otherwise the default after restore_default.
std::optional<std::string> current_capture_endpoint(mic_capture::VoiceRuntime& runtime);
// Lets go: held cleared and a recorded override cleared.
void release_override(mic_capture::VoiceRuntime& runtime);

}  // namespace app_lib::voice_input_endpoint_override
