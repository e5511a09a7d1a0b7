#pragma once
// The start of one wake detection session: the wake worker is started, then the pieces through
// which the microphone side and the detection thread meet (a bounded frame queue, the stop and
// answered flags, the sample backlog), then one detached detection thread.
//
// Threading: the queue is for one sender (the microphone side) and one receiver (the detection
// thread); the flags and the backlog are atomics shared by the microphone side, the detection
// thread and the wake listener. Dropping the session's sender ends the thread at its next wait
// (each wait lasts at most 100 ms).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_lib/local_vad_worker/vad_worker.hpp"
#include "app_lib/voice_queue.hpp"

namespace app_lib::local_vad {

inline constexpr std::size_t kWakeQueueFrames = 2048;
inline constexpr std::chrono::milliseconds kWakeWait{100};

// A frame on its way to the wake worker, stamped when it was queued.
struct WakeFrame {
  local_vad_worker::VadFrame frame;
  std::chrono::steady_clock::time_point queued_at{};
};

namespace detail {
using WakeQueue = voice_queue::BoundedQueue<WakeFrame, kWakeQueueFrames>;
}  // namespace detail

// The microphone side's end; dropping it closes the queue.
using WakeFrameSender = voice_queue::QueueSender<detail::WakeQueue>;

// The detection thread's end.
class WakeFrameReceiver {
 public:
  explicit WakeFrameReceiver(std::shared_ptr<detail::WakeQueue> queue) : queue_(std::move(queue)) {}
  WakeFrameReceiver(WakeFrameReceiver&&) noexcept = default;
  ~WakeFrameReceiver();
  using Wait = voice_queue::QueueWait;
  // Waits up to `limit` for a frame.
  Wait next(WakeFrame& out, std::chrono::milliseconds limit = kWakeWait);

 private:
  std::shared_ptr<detail::WakeQueue> queue_;
};

struct WakeDetectionSession {
  WakeFrameSender frames;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> answered;
  std::shared_ptr<std::atomic<std::uint64_t>> backlog;
};

// Where the detection thread reports: the voice runtime (the wake capture's record and the
// events), the start of the wake listener's failure task, and a copy of the capture id.
struct WakeEventContext {
  std::shared_ptr<voice_runtime::VoiceRuntime> runtime;
  std::function<void(const std::string& capture_id, const std::string& failure)> start_failure_task;
  std::string capture_id;
};

// The started wake worker; releasing it ends the worker process.
class WakeWorker {
 public:
  virtual ~WakeWorker() = default;
  // One frame's reply (waits up to 2 s), or the failure text.
  virtual std::expected<nlohmann::json, std::string> request_reply(const local_vad_worker::VadFrame& frame) = 0;
};

// The wake worker's start (blocking; waits for its ready reply) and the detection loop.
struct WakeDetectionParts {
  std::function<std::expected<std::unique_ptr<WakeWorker>, std::string>(std::shared_ptr<std::atomic<bool>> stop)>
      spawn_worker;
  std::function<void(WakeFrameReceiver frames, WakeEventContext context, std::string capture_id,
                     std::unique_ptr<WakeWorker> worker, std::shared_ptr<std::atomic<bool>> stop,
                     std::shared_ptr<std::atomic<std::uint64_t>> backlog, std::shared_ptr<std::atomic<bool>> answered)>
      run_detection;
};

// Blocking (run it on the blocking pool). The worker's error text is returned unchanged, and no
// thread is started then.
std::expected<WakeDetectionSession, std::string> start_wake_detection(std::string capture_id, WakeEventContext context,
                                                                      const WakeDetectionParts& parts);

}  // namespace app_lib::local_vad
