#include "app_lib/local_vad_worker/wake_detector.hpp"

#include <utility>

#include "app_lib/local_vad_worker/worker_replies.hpp"
#include "app_lib/voice_runtime.hpp"

namespace app_lib::local_vad_worker {

namespace {

using local_vad::WakeEventContext;
using local_vad::WakeFrameReceiver;

// The worker of the wake listener's capture.
class NodeWakeWorker final : public local_vad::WakeWorker {
 public:
  explicit NodeWakeWorker(std::unique_ptr<LocalVadWorker> worker) : worker_(std::move(worker)) {}
  std::expected<nlohmann::json, std::string> request_reply(const VadFrame& frame) override {
    return worker_->request_reply(frame);
  }

 private:
  std::unique_ptr<LocalVadWorker> worker_;
};

// The record's detector when `capture_id` is the current capture, unfailed and not stopping.
std::shared_ptr<WakeDetector> live_detector(voice_runtime::VoiceRuntime& runtime, const std::string& capture_id) {
  std::lock_guard lock(runtime.wake_capture_mutex);
  const auto& w = runtime.wake_capture;
  if (w.capture_id != capture_id || w.failure || w.stopping) return nullptr;
  return w.detector;
}

void run_wake_detector(WakeFrameReceiver frames, WakeEventContext context, std::string capture_id,
                       std::unique_ptr<local_vad::WakeWorker> worker, std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<std::atomic<std::uint64_t>> backlog, std::shared_ptr<std::atomic<bool>> ready) {
  auto& clock = context.runtime->clock();
  auto last = clock.now();
  // Only the thread that stops the detector reports: once a stop has begun, the worker is ended
  // on purpose, and the failed request that follows is no failure of the capture.
  auto fail = [&](const std::string& text) {
    bool expected = false;
    if (stop->compare_exchange_strong(expected, true)) report_wake_failure(context, capture_id, text);
  };
  for (;;) {
    if (stop->load()) return;
    local_vad::WakeFrame item;
    const auto waited = frames.next(item);
    if (waited == WakeFrameReceiver::Wait::Closed) return;
    if (waited == WakeFrameReceiver::Wait::TimedOut) {
      if (clock.now() - last < kWakeSilenceLimit) continue;
      return fail(std::string(kWakeSilent));
    }
    last = clock.now();
    const auto& frame = item.frame;
    backlog->fetch_sub(frame.pcm_f32le.size());  // admitted with exactly this length
    if (!frame_is_valid(frame)) return fail(std::string(kInvalidFrame));
    if (frame.capture_id != capture_id || frame.segment_id != 1) return fail(std::string(kWakeUnrelated));
    if (clock.now() - item.queued_at > kWakeFrameFreshness) return fail(std::string(kWakeBehind));
    auto reply = worker->request_reply(frame);
    if (!reply) return fail(reply.error());
    if (clock.now() - item.queued_at > kWakeFrameFreshness) return fail(std::string(kWakeLate));
    auto detected = parse_wake_reply(frame, *reply);
    if (stop->load()) return;
    if (!detected) return fail(detected.error());
    ready->store(true);
    if (*detected) emit_voice_wake(context, capture_id, frame.audio_seq);
  }
}

}  // namespace

std::expected<WakeDetector, std::string> start_wake_detector_with(
    const std::string& capture_id, WakeEventContext context,
    std::function<std::expected<std::unique_ptr<local_vad::WakeWorker>, std::string>(std::shared_ptr<std::atomic<bool>>)>
        spawn_worker) {
  local_vad::WakeDetectionParts parts;
  parts.spawn_worker = std::move(spawn_worker);
  parts.run_detection = &run_wake_detector;
  return local_vad::start_wake_detection(capture_id, std::move(context), parts);
}

std::expected<WakeDetector, std::string> start_wake_detector(const std::string& capture_id, WakeEventContext context) {
  auto runtime = context.runtime;
  return start_wake_detector_with(
      capture_id, std::move(context),
      [runtime](std::shared_ptr<std::atomic<bool>> stop)
          -> std::expected<std::unique_ptr<local_vad::WakeWorker>, std::string> {
        auto worker = spawn_vad_worker(runtime, std::move(stop), /*wake=*/true);
        if (!worker) return std::unexpected(std::move(worker.error()));
        return std::make_unique<NodeWakeWorker>(std::move(*worker));
      });
}

mic_capture::SampleSink wake_sample_sink(WakeEventContext context) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  return std::make_shared<std::function<void(std::span<const float>, std::uint32_t)>>(
      [context = std::move(context), counter](std::span<const float> samples, std::uint32_t rate) {
        VadFrame frame;
        frame.capture_id = context.capture_id;
        frame.segment_id = 1;
        frame.audio_seq = counter->fetch_add(1);
        frame.sample_rate = rate;
        frame.pcm_f32le = encode_pcm(samples);
        submit_wake_frame(context, std::move(frame));
      });
}

std::shared_ptr<std::function<void(const std::string&)>> wake_error_sink(WakeEventContext context) {
  return std::make_shared<std::function<void(const std::string&)>>(
      [context = std::move(context)](const std::string& text) { report_wake_failure(context, context.capture_id, text); });
}

void submit_wake_frame(const WakeEventContext& context, VadFrame frame) {
  auto detector = live_detector(*context.runtime, frame.capture_id);
  if (!detector) return;
  const auto capture_id = frame.capture_id;
  if (auto queued = queue_wake_frame(*detector, std::move(frame), context.runtime->clock().now()); !queued) {
    report_wake_failure(context, capture_id, queued.error());
  }
}

std::expected<void, std::string> queue_wake_frame(WakeDetector& detector, VadFrame frame,
                                                  std::chrono::steady_clock::time_point now) {
  if (detector.stop->load()) return {};
  if (!frame_is_valid(frame)) return std::unexpected(std::string(kInvalidFrame));
  const std::uint64_t length = frame.pcm_f32le.size();
  if (detector.backlog->fetch_add(length) + length > kWakeBacklogLimit) {
    detector.backlog->fetch_sub(length);
    detector.stop->store(true);
    return std::unexpected(std::string(kWakeBacklog));
  }
  if (!detector.frames.try_push(local_vad::WakeFrame{std::move(frame), now})) {
    detector.backlog->fetch_sub(length);
    detector.stop->store(true);
    return std::unexpected(std::string(kWakeOverflow));
  }
  return {};
}

void report_wake_failure(const WakeEventContext& context, const std::string& capture_id, const std::string& failure) {
  auto& runtime = *context.runtime;
  {
    std::lock_guard lock(runtime.wake_capture_mutex);
    auto& w = runtime.wake_capture;
    if (w.capture_id != capture_id || w.failure) return;
    w.failure = failure;
    if (w.detector) w.detector->stop->store(true);
  }
  if (context.start_failure_task) context.start_failure_task(capture_id, failure);
}

void emit_voice_wake(const WakeEventContext& context, const std::string& capture_id, std::uint64_t audio_seq) {
  auto& runtime = *context.runtime;
  {
    std::lock_guard lock(runtime.wake_capture_mutex);
    const auto& w = runtime.wake_capture;
    if (w.capture_id != capture_id || w.failure || w.stopping) return;
  }
  (void)runtime.emit("voice-wake", nlohmann::json{{"audio_seq", audio_seq}, {"capture_id", capture_id}, {"detected", true}});
}

}  // namespace app_lib::local_vad_worker
