#include "app_lib/attention_gesture/strokes.hpp"

#include "app_lib/screen_recording.hpp"

namespace app_lib::attention_gesture {

StrokeState::StrokeState(Send send, std::function<std::optional<std::string>()> current_clip_id,
                         std::function<Clock::time_point()> now)
    : send_(std::move(send)), current_clip_id_(std::move(current_clip_id)), now_(std::move(now)) {}

void StrokeState::send(AttentionMessage message) const {
  if (send_) send_(std::move(message));
}

void StrokeState::begin_stroke(std::int32_t x, std::int32_t y, bool text_session) {
  // The recorder's lock is taken here, before the clip's.
  auto clip = current_clip_id_ ? current_clip_id_() : std::nullopt;
  const bool without_clip = !clip.has_value();
  {
    std::lock_guard lock(clip_mutex_);
    clip_ = std::move(clip);
  }
  in_progress.store(true);
  started.store(true);
  if (without_clip && text_session) shift_up_eligible.store(true);
  send_stroke_point(StrokePhase::Start, x, y);
}

void StrokeState::send_stroke_point(StrokePhase phase, std::int32_t x, std::int32_t y) {
  last_x_.store(x);
  last_y_.store(y);
  if (!send_) return;
  std::optional<std::string> clip;
  {
    std::lock_guard lock(clip_mutex_);
    clip = clip_;
  }
  send(StrokePoint{std::move(clip), now_(), x, y, phase});
}

void StrokeState::end_stroke_for_clip(const std::string& clip_id) {
  std::optional<std::string> ended;
  {
    std::lock_guard lock(clip_mutex_);
    if (!clip_ || *clip_ != clip_id || !in_progress.exchange(false)) return;
    ended.swap(clip_);
  }
  send(StrokePoint{std::move(ended), now_(), last_x_.load(), last_y_.load(), StrokePhase::End});
}

void StrokeState::clear_clip() {
  std::lock_guard lock(clip_mutex_);
  clip_.reset();
}

StrokeState& process_strokes() {
  static auto* strokes = new StrokeState([](AttentionMessage m) { send_attention(std::move(m)); },
                                         [] { return screen_recording::active_clip_id(); });
  return *strokes;
}

}  // namespace app_lib::attention_gesture
