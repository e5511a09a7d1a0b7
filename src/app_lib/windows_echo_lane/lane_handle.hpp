#pragma once
// What the voice session holds of its echo lane: the sending side of the lane's bounded input
// queue (100 messages; a send never waits and fails into a full queue or an ended lane) and the
// three flags shared with the lane thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "app_lib/voice_queue.hpp"

namespace app_lib::windows_echo_lane {

inline constexpr std::size_t kLaneQueue = 100;

struct LaneChunk {
  std::vector<float> samples;
  std::uint64_t generation = 0;
  std::uint64_t segment_id = 0;
  std::uint32_t sample_rate = 0;
};
struct LaneCommit {
  std::uint64_t segment_id = 0;
};
using LaneInput = std::variant<LaneChunk, LaneCommit>;

enum class ReportState : std::uint8_t { Nothing = 0, On = 1, Off = 2 };

struct LaneShared {
  std::atomic<bool> bypassed{false};
  std::atomic<bool> ended{false};
  std::atomic<std::uint8_t> report_state{0};
  // Sets the "off" report once; true for the caller that did.
  bool report_off() {
    return report_state.exchange(static_cast<std::uint8_t>(ReportState::Off)) != static_cast<std::uint8_t>(ReportState::Off);
  }
};

using LaneQueue = voice_queue::BoundedQueue<LaneInput, kLaneQueue>;

class LaneHandle {
 public:
  LaneHandle(std::shared_ptr<LaneQueue> queue, std::shared_ptr<LaneShared> shared)
      : sender_(std::move(queue)), shared_(std::move(shared)) {}
  bool try_send(LaneInput input) { return sender_.try_push(std::move(input)); }
  LaneShared& shared() const { return *shared_; }
  // Closes the queue's sending side: the lane thread ends after what is queued.
  void close() { sender_.close(); }

 private:
  voice_queue::QueueSender<LaneQueue> sender_;
  std::shared_ptr<LaneShared> shared_;
};

}  // namespace app_lib::windows_echo_lane
