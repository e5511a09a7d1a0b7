#pragma once
// The wake-word detector: the wake microphone's blocks become frames for the wake worker
// ("korvel-wake.mjs"), judged one at a time on a detection thread of their own; a heard wake word
// is told to the pages as "voice-wake". A microphone silent for 5 s, a full queue (2,048 frames or
// 4 MiB of encoded audio), a frame older than 1 s and any bad reply end detection with a failure
// of the wake capture, which the wake listener's failure task reports.
//
// Threads: the microphone's stream thread builds and queues frames and never waits; the detection
// thread asks the worker; the failure task runs aside. The wake capture's lock (in the voice
// runtime) is held only to look at the record, never while queueing, asking or emitting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "app_lib/local_vad/wake_session.hpp"
#include "app_lib/local_vad_worker/vad_worker.hpp"
#include "app_lib/mic_capture/mic_capture.hpp"

namespace app_lib::local_vad_worker {

inline constexpr std::size_t kWakeBacklogLimit = 4'194'304;  // characters of queued audio text
inline constexpr std::chrono::seconds kWakeSilenceLimit{5};
inline constexpr std::chrono::seconds kWakeFrameFreshness{1};

inline constexpr std::string_view kWakeBacklog = "Wake audio backlog exceeded its memory limit.";
inline constexpr std::string_view kWakeOverflow = "Wake audio queue overflowed.";
inline constexpr std::string_view kWakeSilent = "Wake microphone stopped delivering audio.";
inline constexpr std::string_view kWakeUnrelated = "Wake detector received unrelated capture audio.";
inline constexpr std::string_view kWakeBehind = "Wake detection fell behind microphone capture.";
inline constexpr std::string_view kWakeLate = "Wake detection response arrived too late.";

// The handle of one running detector: the frame queue's sender, the stop and ready flags and the
// queued-text counter.
using WakeDetector = local_vad::WakeDetectionSession;

// Starts the wake worker (blocking: up to its 5 s handshake), then the detection thread.
std::expected<WakeDetector, std::string> start_wake_detector(const std::string& capture_id,
                                                             local_vad::WakeEventContext context);
// The same with another worker start (tests use a worker of their own).
std::expected<WakeDetector, std::string> start_wake_detector_with(
    const std::string& capture_id, local_vad::WakeEventContext context,
    std::function<std::expected<std::unique_ptr<local_vad::WakeWorker>, std::string>(std::shared_ptr<std::atomic<bool>>)>
        spawn_worker);

// The wake microphone's sample sink for one capture: each block becomes a frame (segment 1, the
// next audio_seq from 1, the microphone's rate) handed to submit_wake_frame.
mic_capture::SampleSink wake_sample_sink(local_vad::WakeEventContext context);
// The wake microphone's error sink: the text is a failure of the capture.
std::shared_ptr<std::function<void(const std::string&)>> wake_error_sink(local_vad::WakeEventContext context);

// Queues a frame for the current, unfailed, not stopping capture; others are dropped.
void submit_wake_frame(const local_vad::WakeEventContext& context, local_vad_worker::VadFrame frame);
// The queue's admission of one frame; an error stops the detector.
std::expected<void, std::string> queue_wake_frame(WakeDetector& detector, local_vad_worker::VadFrame frame,
                                                  std::chrono::steady_clock::time_point now);
// Records the capture's first failure and starts the failure task; later texts are dropped.
void report_wake_failure(const local_vad::WakeEventContext& context, const std::string& capture_id,
                         const std::string& failure);
// "voice-wake" for a current, unfailed, not stopping capture.
void emit_voice_wake(const local_vad::WakeEventContext& context, const std::string& capture_id, std::uint64_t audio_seq);

}  // namespace app_lib::local_vad_worker
