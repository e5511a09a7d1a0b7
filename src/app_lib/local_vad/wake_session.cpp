#include "app_lib/local_vad/wake_session.hpp"

#include <system_error>
#include <thread>

namespace app_lib::local_vad {

WakeFrameReceiver::~WakeFrameReceiver() {
  if (queue_) queue_->close_receiver();
}

WakeFrameReceiver::Wait WakeFrameReceiver::next(WakeFrame& out, std::chrono::milliseconds limit) {
  auto& clock = *voice_clock::real_voice_clock();
  return queue_->receive(clock, clock.now() + limit, out);
}

std::expected<WakeDetectionSession, std::string> start_wake_detection(std::string capture_id, WakeEventContext context,
                                                                      const WakeDetectionParts& parts) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto worker = parts.spawn_worker(stop);
  if (!worker) return std::unexpected(std::move(worker.error()));
  auto queue = std::make_shared<detail::WakeQueue>();
  auto backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
  WakeFrameSender sender(queue);
  try {
    std::thread([run = parts.run_detection, receiver = WakeFrameReceiver(queue), context = std::move(context),
                 capture_id, worker = std::move(*worker), stop, backlog, answered]() mutable {
      run(std::move(receiver), std::move(context), std::move(capture_id), std::move(worker), std::move(stop),
          std::move(backlog), std::move(answered));
    }).detach();
  } catch (const std::system_error& e) {
    // The system refused a new thread: the worker is released with the failed start.
    return std::unexpected(std::string("Could not start wake detection: ") + e.what());
  }
  return WakeDetectionSession{std::move(sender), std::move(stop), std::move(answered), std::move(backlog)};
}

}  // namespace app_lib::local_vad
