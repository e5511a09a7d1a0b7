#include "app_lib/local_vad/wake_session.hpp"

#include <system_error>
#include <thread>

namespace app_lib::local_vad {

WakeFrameSender& WakeFrameSender::operator=(WakeFrameSender&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

WakeFrameSender::~WakeFrameSender() { close(); }

void WakeFrameSender::close() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->sender_gone = true;
  }
  queue_->changed.notify_all();
  queue_.reset();
}

bool WakeFrameSender::try_push(WakeFrame frame) {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone || queue_->frames.size() >= kWakeQueueFrames) return false;
    queue_->frames.push_back(std::move(frame));
  }
  queue_->changed.notify_one();
  return true;
}

WakeFrameReceiver::~WakeFrameReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  queue_->frames.clear();
}

WakeFrameReceiver::Wait WakeFrameReceiver::next(WakeFrame& out, std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_->mutex);
  queue_->changed.wait_for(lock, limit, [&] { return !queue_->frames.empty() || queue_->sender_gone; });
  if (!queue_->frames.empty()) {
    out = std::move(queue_->frames.front());
    queue_->frames.pop_front();
    return Wait::Frame;
  }
  return queue_->sender_gone ? Wait::Closed : Wait::TimedOut;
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
