#include "app_lib/windows_echo_lane/lane_handle.hpp"

namespace app_lib::windows_echo_lane {

std::optional<LaneInput> LaneQueue::receive(voice_clock::VoiceClock& clock, voice_clock::Instant until, bool& closed) {
  std::unique_lock lock(mutex);
  clock.wait_until(lock, changed, until, [&] { return !items.empty() || sender_gone; });
  closed = items.empty() && sender_gone;
  if (items.empty()) return std::nullopt;
  auto item = std::move(items.front());
  items.pop_front();
  return item;
}

LaneHandle& LaneHandle::operator=(LaneHandle&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

LaneHandle::~LaneHandle() { close(); }

void LaneHandle::close() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->sender_gone = true;
  }
  queue_->changed.notify_all();
  queue_.reset();
}

bool LaneHandle::try_send(LaneInput input) {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone || queue_->items.size() >= kLaneQueue) return false;
    queue_->items.push_back(std::move(input));
  }
  queue_->changed.notify_all();
  return true;
}

}  // namespace app_lib::windows_echo_lane
