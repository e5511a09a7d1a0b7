#pragma once
// The hook side of drawn strokes: the stroke in progress, its clip (the screen recording it
// belongs to), the latest pointer place and the flag that lets a text session's release of the
// drawing key be reported once. The mouse hook begins strokes and sends their points; the screen
// recorder ends the stroke of a recording that stops.
//
// Thread contract: any thread. The flags and the pointer place are atomics; the clip id is behind
// its own mutex, taken only for the moment of a copy (the recorder's lock is taken before it,
// never inside it).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app_lib/attention_gesture/attention_worker.hpp"

namespace app_lib::attention_gesture {

class StrokeState {
 public:
  using Send = std::function<void(AttentionMessage)>;
  // `send` none: the attention channel is not set up and points are dropped.
  StrokeState(Send send, std::function<std::optional<std::string>()> current_clip_id,
              std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // A stroke begins at the point: it belongs to the recording in progress (if any); in a text
  // session without a recording, the drawing key's release may be reported once.
  void begin_stroke(std::int32_t x, std::int32_t y, bool text_session);
  // Stores the point as the latest pointer place and sends it (move and end points).
  void send_stroke_point(StrokePhase phase, std::int32_t x, std::int32_t y);
  // The recording of `clip_id` ended: its stroke in progress ends at the latest pointer place.
  void end_stroke_for_clip(const std::string& clip_id);
  // The stroke's button was released: its clip is forgotten.
  void clear_clip();
  void send(AttentionMessage message) const;
  Clock::time_point now() const { return now_(); }

  std::atomic<bool> in_progress{false};
  std::atomic<bool> started{false};
  std::atomic<bool> shift_up_eligible{false};

 private:
  Send send_;
  std::function<std::optional<std::string>()> current_clip_id_;
  std::function<Clock::time_point()> now_;
  std::mutex clip_mutex_;
  std::optional<std::string> clip_;
  std::atomic<std::int32_t> last_x_{0}, last_y_{0};
};

// The process's: points go to the attention thread, the clip is the active recording's.
StrokeState& process_strokes();

}  // namespace app_lib::attention_gesture
