#include "app_lib/windows_echo_lane/lane_handle.hpp"

namespace app_lib::windows_echo_lane {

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
  queue_->close_sender();
  queue_.reset();
}

bool LaneHandle::try_send(LaneInput input) { return queue_ && queue_->try_push(std::move(input)); }

}  // namespace app_lib::windows_echo_lane
