#pragma once
// The attention thread's work: during a voice or text attention session it turns drawn stroke
// points into "voice-attention-gesture", clicks and wheel turns into "voice-attention-view-change"
// (start and settled) and, in a text session, the release of the drawing key into
// "text-attention-shift-up". Every tMs counts from the session's start.
//
// Thread contract: an AttentionWorker belongs to the attention thread; its services are called
// from it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/attention_gesture/view_change.hpp"
#include "app_lib/windows_displays.hpp"

namespace app_lib::attention_gesture {

struct SessionChanged {
  std::optional<std::string> id;
  Clock::time_point started;
  std::uint8_t source = 0;  // 0 voice, 1 text
};
struct TextShiftUp {
  Clock::time_point at;
};
enum class StrokePhase : std::uint8_t { Start = 0, Move = 1, End = 2 };
struct StrokePoint {
  std::optional<std::string> clip;
  Clock::time_point at;
  std::int32_t x = 0, y = 0;  // physical pixels
  StrokePhase phase = StrokePhase::Start;
};
struct PointerAction {
  PointerObservation observation;  // its display is filled in here
};
using AttentionMessage = std::variant<SessionChanged, TextShiftUp, StrokePoint, PointerAction>;

struct AttentionServices {
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  std::function<std::vector<windows_displays::DisplayRecord>()> displays;
  std::function<std::optional<std::string>()> current_clip_id;  // the recording in progress
  std::function<Clock::time_point()> now;                        // steady_clock::now when empty
};

// Whole milliseconds from `start` to `at`, 0 when `at` is earlier.
std::uint64_t t_ms(Clock::time_point start, Clock::time_point at);

class AttentionWorker {
 public:
  explicit AttentionWorker(AttentionServices services, Clock::time_point started = Clock::now());
  void handle(const AttentionMessage& message);
  // A deadline of the view changes passed.
  void tick(Clock::time_point now);
  std::optional<Clock::time_point> next_deadline() const { return views_.next_deadline(); }
  std::uint64_t strokes() const { return strokes_; }

 private:
  void emit_views(const std::vector<ViewChange>& changes, const std::optional<std::string>& id, Clock::time_point start);
  const windows_displays::DisplayRecord* display_at(std::int32_t x, std::int32_t y) const;

  AttentionServices services_;
  std::optional<std::string> session_;
  Clock::time_point start_;
  std::uint8_t source_ = 0;
  std::vector<windows_displays::DisplayRecord> displays_;
  std::uint64_t strokes_ = 0;
  std::uint32_t points_ = 0;
  std::optional<Clock::time_point> last_at_;
  std::int32_t last_x_ = 0, last_y_ = 0;
  ViewChangeState views_;
};

// The attention thread's channel: unbounded, many senders; a message sent before the thread
// started is dropped.
void send_attention(AttentionMessage message);
// Starts the attention thread once (its events go to `emit`); later calls do nothing.
void start_attention_thread(std::function<void(std::string_view, const nlohmann::ordered_json&)> emit);

}  // namespace app_lib::attention_gesture
