#pragma once
// Around the capture thread: the closed state and its timed waits, the list of open captures and
// the hand-off wait for all of them, the release of the wake microphone at exit, the warm-up that
// takes a recording without its leading silence, the press-to-first-audio line, and the early
// capture opened on a voice key press and parked for adoption.
//
// Threads: any. The capture list's lock is held only to register, prune or copy; waits run after
// it is released. The early-capture lock is never held while a capture is opened or waited for.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/mic_capture/mic_capture.hpp"

namespace app_lib::mic_capture_lifecycle {

using namespace app_lib::mic_capture;

inline constexpr std::chrono::seconds kHandoffDeadline{3};
inline constexpr std::chrono::seconds kWakeReleaseWait{3};

void mark_capture_closed(ClosedState& state);
// Errors: "Microphone did not close before the handoff deadline.". A zero timeout is a probe.
std::expected<void, std::string> wait_capture_closed(VoiceRuntime& runtime, ClosedState& state,
                                                     std::chrono::steady_clock::duration timeout);
// Prunes closed and dropped entries, then appends the new capture.
void register_capture(VoiceRuntime& runtime, const std::shared_ptr<ClosedState>& state);
// Waits for every registered capture, 3 s for all of them together; stops none.
std::expected<void, std::string> await_all_captures_closed(VoiceRuntime& runtime);
// The exit step: the wake listening's stop, the wake microphone's stop and a 3 s wait for it.
void release_wake_capture(VoiceRuntime& runtime);

}  // namespace app_lib::mic_capture_lifecycle

namespace app_lib::mic_capture::warmup {

struct WarmupResult {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};
// The recording's audio without its leading silence (when speech started); none for a buffer
// never bound to a stream.
std::optional<WarmupResult> take_recording(const std::shared_ptr<RecordingBuffer>& recording);

}  // namespace app_lib::mic_capture::warmup

namespace app_lib::dictation_early_capture {

using namespace app_lib::mic_capture;

inline constexpr std::string_view kTarget = "app_lib::dictation_early_capture";
inline constexpr std::chrono::milliseconds kAdoptionWindow{2500};

// "dictation: hotkey press to first audio sample ms=<n|none> mic_opened=<on_press|on_start>"
std::string press_to_first_audio_line(Instant press, bool opened_on_press,
                                      const std::shared_ptr<RecordingBuffer>& recording);
void log_press_to_first_audio(Instant press, bool opened_on_press, const std::shared_ptr<RecordingBuffer>& recording);

// The voice key press: the press time, then the early opener on a thread of its own.
void record_press(VoiceRuntime& runtime, Instant press);
// Whether the early opener should open, and with which choice: `default_engine_is_whisper`
// decides while no dictation start has set the expected device.
std::optional<InputChoice> early_open_choice(VoiceRuntime& runtime, bool default_engine_is_whisper);
// Parks an opened capture when the press is still the latest and none waits; starts the adoption
// timer. False (and the capture dropped) otherwise.
bool park(VoiceRuntime& runtime, Instant press, InputChoice choice, LiveFeed feed,
          std::shared_ptr<std::function<void()>> end_notifier);
// The dictation start: sets the expected device and start seen, takes the press time (kept when at
// most 2.5 s old) and adopts the waiting capture when it was opened with the same choice.
struct Adoption {
  std::optional<LiveFeed> feed;
  std::shared_ptr<std::function<void()>> end_notifier;
  std::optional<Instant> press_time;
};
Adoption adopt(VoiceRuntime& runtime, const InputChoice& requested);
// After a start on another engine.
void reset_after_other_engine(VoiceRuntime& runtime, bool chose_other_engine);
// The dictation stop.
void release(VoiceRuntime& runtime);
// The adoption timer's body.
void expire_early_capture(VoiceRuntime& runtime, std::uint64_t id);

}  // namespace app_lib::dictation_early_capture
