#pragma once
// Voice-activity detection of a hands-free capture: every 10 ms frame of the active segment is
// queued without waiting and judged on a detection thread of its own by the voice-activity
// worker (started by the first valid frame). Each answer, or the one failure that ends the
// detector, goes to the deliverer the voice session gives (which emits "voice-activity").
//
// Bounds: 8192 queued frames and 8 MiB of queued base64 text; frames older than 6 s are not
// judged; end-of-turn judgements older than 250 ms are not passed on.
//
// Threads: the submitter (the echo lane thread or the framer's caller) and the detection thread
// (unnamed, never joined; it holds the channel's receiving end, the worker and shared copies of
// the flags). Queueing never blocks: the counter and the stop flag are atomics and the channel
// is offered to without waiting. The detection thread takes no lock of its own around the worker.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/local_vad_worker/vad_worker.hpp"
#include "app_lib/voice_clock.hpp"
#include "app_lib/voice_queue.hpp"

namespace app_lib::voice_runtime {
class VoiceRuntime;
}

namespace app_lib::local_vad {

inline constexpr std::size_t kVadQueueFrames = 8192;
inline constexpr std::uint64_t kVadQueuedTextBudget = 8ull * 1024 * 1024;
inline constexpr std::chrono::seconds kVadMaxAge{6};
inline constexpr std::chrono::milliseconds kVadWait{100};
inline constexpr double kSpeechThreshold = 0.5;

inline constexpr std::string_view kBacklogExceeded = "Local speech detection audio backlog exceeded its memory budget.";
inline constexpr std::string_view kQueueOverflowed = "Local speech detection queue overflowed; restart listening.";
inline constexpr std::string_view kFellBehind = "Local speech detection fell behind microphone capture.";
inline constexpr std::string_view kTooLate = "Local speech detection response arrived too late.";

struct QueuedVadFrame {
  local_vad_worker::VadFrame frame;
  voice_clock::Instant queued_at{};
};

namespace detail {
using VadChannel = voice_queue::BoundedQueue<QueuedVadFrame, kVadQueueFrames>;
}  // namespace detail

// One judged frame: the worker's reply, or its failure text.
class VadRequester {
 public:
  virtual ~VadRequester() = default;
  virtual std::expected<nlohmann::json, std::string> request(const local_vad_worker::VadFrame& frame) = 0;
};

struct VadDetectorParts {
  std::shared_ptr<voice_runtime::VoiceRuntime> runtime;
  // Starts the worker with the detector's stop flag; none: the voice-activity worker of the runtime.
  std::function<std::expected<std::unique_ptr<VadRequester>, std::string>(std::shared_ptr<std::atomic<bool>> stop)> spawn;
  // Hands one result payload (answer or failure) to the voice session.
  std::function<void(const nlohmann::json& payload)> deliver;
};

// The handle the voice session keeps; dropping the last one closes the channel.
class LocalVadSession {
 public:
  LocalVadSession(std::shared_ptr<detail::VadChannel> channel, std::shared_ptr<voice_runtime::VoiceRuntime> runtime);
  ~LocalVadSession();
  LocalVadSession(const LocalVadSession&) = delete;
  LocalVadSession& operator=(const LocalVadSession&) = delete;

  // Queues one frame; nothing, or the failure text (see the budget and the queue bound).
  std::expected<void, std::string> queue_frame(local_vad_worker::VadFrame frame);
  const std::shared_ptr<std::atomic<bool>>& stop() const { return stop_; }
  std::uint64_t queued_text() const { return queued_text_->load(); }

 private:
  friend std::shared_ptr<LocalVadSession> start_local_vad(std::string capture_id, VadDetectorParts parts);
  std::shared_ptr<detail::VadChannel> channel_;
  std::shared_ptr<voice_runtime::VoiceRuntime> runtime_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> queued_text_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Starts the detection thread (the worker waits for the first valid frame).
std::shared_ptr<LocalVadSession> start_local_vad(std::string capture_id, VadDetectorParts parts);

// Builds the frame of 480 samples at 48 kHz and queues it; a queueing failure is emitted at once
// as "voice-activity" with the failure payload.
void submit_vad_frame(voice_runtime::VoiceRuntime& runtime, LocalVadSession& session, const std::string& capture_id,
                      std::uint64_t segment_id, std::span<const float> samples, bool echo_cancelled,
                      std::uint64_t audio_seq, bool recognition_echo_cancelled);

// The worker of the runtime behind the requester interface.
std::expected<std::unique_ptr<VadRequester>, std::string> spawn_runtime_worker(
    const std::shared_ptr<voice_runtime::VoiceRuntime>& runtime, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace app_lib::local_vad
