#include "app_lib/attention_gesture/attention_worker.hpp"

#include <cmath>
#include <limits>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app_lib/screen_recording.hpp"
#include "base/log.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::attention_gesture {

namespace {
constexpr std::string_view kLog = "app_lib::windows_attention_gesture_worker";
using J = nlohmann::ordered_json;

std::int32_t saturated(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}
std::int32_t to_int(double v) {
  if (std::isnan(v)) return 0;
  return saturated(static_cast<std::int64_t>(std::clamp(v, -9.0e18, 9.0e18)));
}
std::string_view phase_name(StrokePhase p) {
  return p == StrokePhase::Start ? "start" : p == StrokePhase::Move ? "move" : "end";
}
}  // namespace

std::uint64_t t_ms(Clock::time_point start, Clock::time_point at) {
  if (at <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count());
}

AttentionWorker::AttentionWorker(AttentionServices services, Clock::time_point started)
    : services_(std::move(services)), start_(started) {}

const windows_displays::DisplayRecord* AttentionWorker::display_at(std::int32_t x, std::int32_t y) const {
  for (const auto& d : displays_)
    if (d.x <= x && x < saturated(std::int64_t{d.x} + d.width) && d.y <= y && y < saturated(std::int64_t{d.y} + d.height))
      return &d;
  return nullptr;
}

void AttentionWorker::emit_views(const std::vector<ViewChange>& changes, const std::optional<std::string>& id,
                                 Clock::time_point start) {
  if (!id || !services_.emit) return;
  for (const auto& c : changes) {
    const std::string_view kind = c.click ? "click" : "scroll";
    const std::string_view phase = c.settled ? "settled" : "start";
    base::log::info(kLog, "attention: view {} {} on display {}, revision {}", kind, phase,
                    c.display ? std::to_string(*c.display) : std::string("none"), c.revision);
    const auto clip = services_.current_clip_id ? services_.current_clip_id() : std::nullopt;
    services_.emit("voice-attention-view-change",
                   J{{"recordingId", *id}, {"clip", clip ? J(*clip) : J(nullptr)}, {"revision", c.revision},
                     {"phase", phase}, {"tMs", t_ms(start, c.at)}, {"displayId", c.display ? J(*c.display) : J(nullptr)},
                     {"x", c.x}, {"y", c.y}, {"kind", kind}});
  }
}

void AttentionWorker::tick(Clock::time_point now) { emit_views(views_.on_tick(now), session_, start_); }

void AttentionWorker::handle(const AttentionMessage& message) {
  if (const auto* s = std::get_if<SessionChanged>(&message)) {
    const auto now = services_.now ? services_.now() : Clock::now();
    emit_views(views_.on_session_changed(now, s->id, s->source), session_, start_);
    session_ = s->id;
    start_ = s->started;
    source_ = s->source;
    displays_ = services_.displays ? services_.displays() : std::vector<windows_displays::DisplayRecord>{};
    last_at_.reset();
  } else if (const auto* up = std::get_if<TextShiftUp>(&message)) {
    if (session_ && source_ == 1 && services_.emit)
      services_.emit("text-attention-shift-up", J{{"recordingId", *session_}, {"tMs", t_ms(start_, up->at)}});
  } else if (const auto* p = std::get_if<StrokePoint>(&message)) {
    tick(p->at);
    if (!session_) {
      if (p->phase == StrokePhase::Start) base::log::warn(kLog, "attention: a stroke began with no recording session");
      return;
    }
    if (p->phase == StrokePhase::Start) {
      if (strokes_ < std::numeric_limits<std::uint64_t>::max()) ++strokes_;
      points_ = 0;
    }
    if (p->phase == StrokePhase::Move && last_at_ && p->at - *last_at_ < std::chrono::milliseconds(12)) {
      const double dx = static_cast<double>(p->x) - last_x_, dy = static_cast<double>(p->y) - last_y_;
      if (dx * dx + dy * dy < 2.25) return;
    }
    last_at_ = p->at;
    const auto* d = display_at(p->x, p->y);
    last_x_ = p->x;
    last_y_ = p->y;
    if (!d) return;
    const double scale = windows_displays::sanitized_scale(d->scale_factor);
    const double lx = p->x / scale, ly = p->y / scale;
    if (points_ < std::numeric_limits<std::uint32_t>::max()) ++points_;
    const std::uint64_t t = t_ms(start_, p->at);
    if (p->phase == StrokePhase::Start)
      base::log::info(kLog, "attention: stroke {} started on display {} at {},{}", strokes_, d->id, lx, ly);
    else if (p->phase == StrokePhase::End)
      base::log::info(kLog, "attention: stroke {} ended after {} points, {}ms", strokes_, points_, t);
    if (services_.emit)
      services_.emit("voice-attention-gesture",
                     J{{"recordingId", *session_}, {"clip", p->clip ? J(*p->clip) : J(nullptr)},
                       {"strokeId", std::to_string(strokes_)}, {"phase", phase_name(p->phase)}, {"tMs", t},
                       {"displayId", d->id}, {"x", lx}, {"y", ly}});
  } else if (const auto* a = std::get_if<PointerAction>(&message)) {
    PointerObservation o = a->observation;
    const auto* d = display_at(to_int(o.x), to_int(o.y));
    o.display = d ? std::optional<std::uint32_t>(d->id) : std::nullopt;
    emit_views(views_.on_pointer(o), session_, start_);
  }
}

namespace {

struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AttentionMessage> messages;
  bool started = false;
};
Channel& channel() {
  static auto* c = new Channel;  // lives as long as the process
  return *c;
}

}  // namespace

void send_attention(AttentionMessage message) {
  auto& c = channel();
  {
    std::lock_guard lock(c.mutex);
    if (!c.started) return;
    c.messages.push_back(std::move(message));
  }
  c.ready.notify_one();
}

void start_attention_thread(std::function<void(std::string_view, const nlohmann::ordered_json&)> emit) {
  auto& c = channel();
  {
    std::lock_guard lock(c.mutex);
    if (c.started) return;
    c.started = true;
  }
  AttentionServices s;
  s.emit = std::move(emit);
  s.displays = [] {
    const auto desktop = platform::desktop::system_desktop();
    return desktop ? windows_displays::list_displays(*desktop) : std::vector<windows_displays::DisplayRecord>{};
  };
  s.current_clip_id = [] { return screen_recording::active_clip_id(); };
  std::thread([s = std::move(s)]() mutable {
    AttentionWorker worker(std::move(s));
    auto& c = channel();
    for (;;) {
      std::optional<AttentionMessage> message;
      {
        std::unique_lock lock(c.mutex);
        const auto deadline = worker.next_deadline();
        if (deadline)
          c.ready.wait_until(lock, *deadline, [&] { return !c.messages.empty(); });
        else
          c.ready.wait(lock, [&] { return !c.messages.empty(); });
        if (!c.messages.empty()) {
          message = std::move(c.messages.front());
          c.messages.pop_front();
        }
      }
      if (message)
        worker.handle(*message);
      else
        worker.tick(Clock::now());
    }
  }).detach();
}

}  // namespace app_lib::attention_gesture
