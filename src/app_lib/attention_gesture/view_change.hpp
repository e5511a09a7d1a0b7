#pragma once
// The view-change state behind "voice-attention-view-change": clicks and wheel turns during an
// attention session, each reported once when it starts and once when it has settled (a scroll
// 250 ms after its last turn, a click 250 ms after its release, either at once when something
// else starts). Revisions number the starts of one session; a session that comes back to the same
// source with the same id goes on with its numbers.
//
// Thread contract: owned by the attention thread; pure logic.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::attention_gesture {

using Clock = std::chrono::steady_clock;

enum class PointerAct : std::uint8_t { Press = 0, Release = 1, Scroll = 2 };

struct PointerObservation {
  std::optional<std::uint32_t> display;
  Clock::time_point at;
  double x = 0, y = 0;  // physical pixels
  bool is_click = false;
  PointerAct action = PointerAct::Press;
};

struct ViewChange {
  std::optional<std::uint32_t> display;
  Clock::time_point at;
  std::uint64_t revision = 0;
  double x = 0, y = 0;
  bool click = false;    // else a scroll
  bool settled = false;  // else the start
  bool operator==(const ViewChange&) const = default;
};

inline constexpr auto kSettle = std::chrono::milliseconds(250);

class ViewChangeState {
 public:
  std::optional<Clock::time_point> next_deadline() const;
  std::vector<ViewChange> on_pointer(const PointerObservation& o);
  std::vector<ViewChange> on_tick(Clock::time_point t);
  // `source`: 0 voice, 1 text.
  std::vector<ViewChange> on_session_changed(Clock::time_point t, const std::optional<std::string>& id,
                                             std::uint8_t source);
  std::uint64_t revision() const { return revision_; }

 private:
  struct Pending {
    PointerObservation o;
    std::uint64_t revision = 0;
    bool released = false;
  };
  static ViewChange settle(const Pending& p, Clock::time_point at);
  std::uint64_t next_revision();

  std::optional<Pending> scroll_, click_;
  std::uint64_t revision_ = 0;
  std::uint8_t source_ = 0;
  std::optional<std::string> session_;
  std::optional<std::string> last_id_[2];
  std::uint64_t stored_[2] = {0, 0};
};

}  // namespace app_lib::attention_gesture
