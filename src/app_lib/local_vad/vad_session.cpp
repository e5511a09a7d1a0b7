#include "app_lib/local_vad/vad_session.hpp"

#include <system_error>
#include <thread>

#include "app_lib/local_vad_worker/worker_replies.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"

namespace app_lib::local_vad {

namespace lw = local_vad_worker;

namespace {

constexpr std::string_view kTarget = "app_lib::local_vad";

class RuntimeWorker final : public VadRequester {
 public:
  explicit RuntimeWorker(std::unique_ptr<lw::LocalVadWorker> worker) : worker_(std::move(worker)) {}
  std::expected<nlohmann::json, std::string> request(const lw::VadFrame& frame) override {
    return worker_->request_reply(frame);
  }

 private:
  std::unique_ptr<lw::LocalVadWorker> worker_;
};

struct DetectorThread {
  std::shared_ptr<detail::VadChannel> channel;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> queued_text;
  VadDetectorParts parts;
  std::string capture_id;

  void run() {
    std::unique_ptr<VadRequester> worker;
    auto& clock = parts.runtime->clock();
    while (!stop->load()) {
      QueuedVadFrame queued;
      const auto wait = channel->receive(clock, clock.now() + kVadWait, queued);
      if (wait == voice_queue::QueueWait::TimedOut) continue;
      if (wait == voice_queue::QueueWait::Closed) break;
      queued_text->fetch_sub(queued.frame.pcm_f32le.size());
      auto result = judge(queued, worker, clock);
      if (stop->load()) break;  // a result after the stop is dropped
      if (result) {
        parts.deliver(*result);
        continue;
      }
      stop->store(true);
      parts.deliver(lw::vad_failure_payload(queued.frame, result.error()));
      break;
    }
    worker.reset();  // ends the Node process
    channel->close_receiver();
  }

  std::expected<nlohmann::json, std::string> judge(const QueuedVadFrame& queued, std::unique_ptr<VadRequester>& worker,
                                                   voice_clock::VoiceClock& clock) {
    if (!lw::frame_is_valid(queued.frame)) return std::unexpected(std::string(lw::kInvalidFrame));
    if (!worker) {
      auto spawned = parts.spawn ? parts.spawn(stop) : spawn_runtime_worker(parts.runtime, stop);
      if (!spawned) return std::unexpected(spawned.error());
      worker = std::move(*spawned);
    }
    if (clock.now() - queued.queued_at > kVadMaxAge) return std::unexpected(std::string(kFellBehind));
    auto reply = worker->request(queued.frame);
    if (!reply) return std::unexpected(reply.error());
    const auto age = clock.now() - queued.queued_at;
    if (age > kVadMaxAge) return std::unexpected(std::string(kTooLate));
    return lw::parse_vad_reply(queued.frame, *reply, age);
  }
};

}  // namespace

LocalVadSession::LocalVadSession(std::shared_ptr<detail::VadChannel> channel,
                                 std::shared_ptr<voice_runtime::VoiceRuntime> runtime)
    : channel_(std::move(channel)), runtime_(std::move(runtime)) {}

LocalVadSession::~LocalVadSession() { channel_->close_sender(); }

std::expected<void, std::string> LocalVadSession::queue_frame(lw::VadFrame frame) {
  if (stop_->load()) return {};
  if (!lw::frame_is_valid(frame)) {
    stop_->store(true);
    return std::unexpected(std::string(lw::kInvalidFrame));
  }
  const std::uint64_t length = frame.pcm_f32le.size();
  if (queued_text_->fetch_add(length) + length > kVadQueuedTextBudget) {
    queued_text_->fetch_sub(length);
    stop_->store(true);
    return std::unexpected(std::string(kBacklogExceeded));
  }
  if (channel_->try_push(QueuedVadFrame{std::move(frame), runtime_->clock().now()})) return {};
  queued_text_->fetch_sub(length);
  if (!stop_->exchange(true)) return std::unexpected(std::string(kQueueOverflowed));
  return {};
}

std::shared_ptr<LocalVadSession> start_local_vad(std::string capture_id, VadDetectorParts parts) {
  auto channel = std::make_shared<detail::VadChannel>();
  auto session = std::make_shared<LocalVadSession>(channel, parts.runtime);
  DetectorThread body{channel, session->stop_, session->queued_text_, std::move(parts), std::move(capture_id)};
  try {
    std::thread([body = std::move(body)]() mutable { body.run(); }).detach();
  } catch (const std::system_error& e) {
    // Without its thread the detector is stopped from the start: the capture goes on without it.
    base::log::warn(kTarget, "local speech detection: could not start its thread ({})", e.what());
    session->stop_->store(true);
  }
  return session;
}

void submit_vad_frame(voice_runtime::VoiceRuntime& runtime, LocalVadSession& session, const std::string& capture_id,
                      std::uint64_t segment_id, std::span<const float> samples, bool echo_cancelled,
                      std::uint64_t audio_seq, bool recognition_echo_cancelled) {
  lw::VadFrame frame{capture_id, segment_id, audio_seq, 48000, lw::encode_pcm(samples), echo_cancelled,
                     recognition_echo_cancelled};
  auto failure_frame = frame;
  failure_frame.pcm_f32le.clear();
  auto queued = session.queue_frame(std::move(frame));
  if (!queued) (void)runtime.emit("voice-activity", lw::vad_failure_payload(failure_frame, queued.error()));
}

std::expected<std::unique_ptr<VadRequester>, std::string> spawn_runtime_worker(
    const std::shared_ptr<voice_runtime::VoiceRuntime>& runtime, std::shared_ptr<std::atomic<bool>> stop) {
  auto worker = lw::spawn_vad_worker(runtime, std::move(stop), false);
  if (!worker) return std::unexpected(worker.error());
  return std::unique_ptr<VadRequester>(std::make_unique<RuntimeWorker>(std::move(*worker)));
}

}  // namespace app_lib::local_vad
