#include "app_lib/hotkeys_windows/hook.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "app_lib/attention_gesture/attention_worker.hpp"
#include "app_lib/cursor_control/cursor_control.hpp"
#include "app_lib/windows_webview_recovery.hpp"
#include "app_lib/hotkeys_windows/input_stamps.hpp"
#include "app_lib/hotkeys_windows/keys.hpp"
#include "app_lib/hotkeys_windows_worker.hpp"
#include "app_lib/lib/activity_register.hpp"
#include "app_lib/screen_recording.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::hotkeys_windows {

using platform::hotkeys::RawInputEvent;
using platform::hotkeys::RawKind;

namespace {

// The side-specific Control, Shift, Alt and Windows keys, in the order their names are listed.
constexpr std::array<std::uint16_t, 8> kModifierKeys = {0xA2, 0xA3, 0xA0, 0xA1, 0xA4, 0xA5, 0x5B, 0x5C};
constexpr std::uint16_t kEscape = 0x1B, kCapsLock = 0x14, kPacket = 0xE7;

void raise_max(std::atomic<std::uint32_t>& max, std::uint32_t value) {
  std::uint32_t seen = max.load();
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}

// "Digit" followed by an optional "+" and a number that fits in 8 bits.
std::optional<std::uint8_t> digit_of(std::string_view name) {
  if (!name.starts_with("Digit")) return std::nullopt;
  name.remove_prefix(5);
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty() || name.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

// A position in physical pixels as a 32-bit pixel: truncated, clamped, not-a-number as 0.
std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

}  // namespace

std::uint64_t heartbeat_tag() {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(getpid())) << 32) | kHeartbeatMarker;
}

void HookChannel::send(HookEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
}

std::optional<HookEvent> HookChannel::receive_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [&] { return !events_.empty() || closed_; });
  if (events_.empty()) return std::nullopt;
  HookEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<HookEvent> HookChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  HookEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void HookChannel::reopen() {
  std::lock_guard lock(mutex_);
  events_.clear();
  closed_ = false;
}

void HookChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool HookChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_ && events_.empty();
}

std::atomic<bool>& dictation_anywhere_active_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<std::uint8_t>& prompt_key_count() {
  static std::atomic<std::uint8_t> count{0};
  return count;
}

void set_dictation_anywhere_active(bool active, std::uint64_t prompt_keys) {
  prompt_key_count().store(active ? static_cast<std::uint8_t>(std::min<std::uint64_t>(prompt_keys, 9)) : 0);
  dictation_anywhere_active_flag().store(active);
}

std::uint32_t repeat_threshold_ms(std::uint32_t delay_index, std::uint32_t speed_index) {
  const std::uint32_t delay = std::min(delay_index, 3u) * 250 + 250;
  const std::uint32_t period = 10000 / (std::min(speed_index, 31u) * 275 / 31 + 25);
  return std::max(delay, period) + 150;
}

HookServices process_hook_services() {
  HookServices s;
  s.start_recording = [] { return screen_recording::start_recording(); };
  s.stop_recording = [] { screen_recording::stop_active_recording(); };
  s.interrupt_recording = [] { screen_recording::interrupt_active_recording(); };
  s.cancel_cursor_control = [] {
    const auto& state = cursor_control::process_state();
    return state && state->stop_all();
  };
  s.describe_binding = [](std::string_view id) { return describe_binding(id); };
  s.note_user_input = [] { hotkeys_windows_worker::note_user_input(); };
  s.report_pointer = [](double x, double y, bool is_click, std::uint8_t action) {
    attention_gesture::send_attention(attention_gesture::PointerAction{
        {std::nullopt, Clock::now(), x, y, is_click, static_cast<attention_gesture::PointerAct>(action)}});
  };
  s.recording_active = [] { return screen_recording::recording_active(); };
  s.window_process_at = [](double x, double y) -> std::optional<std::uint32_t> {
    const auto desktop = platform::desktop::system_desktop();
    return desktop ? window_process_at(*desktop, x, y) : std::nullopt;
  };
  s.replay_click = [](double x, double y) {
    if (const auto desktop = platform::desktop::system_desktop()) replay_click(*desktop, x, y);
  };
  return s;
}

std::optional<std::uint32_t> window_process_at(platform::desktop::Desktop& desktop, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  const std::int32_t px = to_i32(std::round(x)), py = to_i32(std::round(y));
  const auto windows = desktop.top_level_windows();
  if (!windows) return std::nullopt;
  // Topmost first: the first shown window under the point that takes input.
  const auto facts = desktop.window_facts(*windows);
  for (const auto& f : facts) {
    if (!f || !f->visible || f->iconic || f->click_through || !f->frame) continue;
    if (f->frame->left <= px && px < f->frame->right && f->frame->top <= py && py < f->frame->bottom) {
      if (f->pid == 0) return std::nullopt;
      return f->pid;
    }
  }
  return std::nullopt;
}

void replay_click(platform::desktop::Desktop& desktop, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  const auto now = desktop.cursor_position();
  if (!now) return;
  using namespace platform::desktop;
  const InputEvent events[] = {PointerMove{{to_i32(std::round(x)), to_i32(std::round(y))}},
                               ButtonInput{PointerButton::Left, true}, PointerMove{*now},
                               ButtonInput{PointerButton::Left, false}};
  desktop.send_input(events);
}

Hook::Hook(platform::hotkeys::RawInput& input, HookServices services, std::function<void(HookEvent)> send,
           std::function<Clock::time_point()> now)
    : input_(&input),
      services_(std::move(services)),
      send_(std::move(send)),
      now_(std::move(now)),
      strokes_(services_.strokes ? *services_.strokes : attention_gesture::process_strokes()),
      pointer_(services_.pointer ? *services_.pointer : pointer_state()) {}

void Hook::install(std::uint32_t repeat_threshold) {
  reset_key_state();
  threshold_ = repeat_threshold;
  health_.beat.store(false);
}

bool Hook::physically(std::uint16_t vk) {
  switch (vk) {
    case 0x10: return input_->key_down(0xA0) || input_->key_down(0xA1);
    case 0x11: return input_->key_down(0xA2) || input_->key_down(0xA3);
    case 0x12: return input_->key_down(0xA4) || input_->key_down(0xA5);
    default: return input_->key_down(vk);
  }
}

std::vector<std::string> Hook::held_modifier_names() {
  std::vector<std::string> names;
  for (std::uint16_t k : kModifierKeys)
    if (physically(k))
      if (auto name = hotkeys_windows_worker::key_name(k)) names.push_back(std::move(*name));
  return names;
}

std::vector<std::string> Hook::held_names_with(std::uint16_t vk) {
  auto names = held_modifier_names();
  if (auto name = hotkeys_windows_worker::key_name(vk); name && std::ranges::find(names, *name) == names.end())
    names.push_back(std::move(*name));
  return names;
}

bool Hook::shift_with_modifier(std::uint16_t vk) {
  if (vk != 0xA0 && vk != 0xA1 && vk != 0x10) return false;
  return std::ranges::any_of(held_modifier_names(), [](const std::string& n) { return !n.starts_with("Shift"); });
}

bool Hook::process(const RawInputEvent& event) {
  health_.last_event_tick.store(input_->tick_ms());
  if (event.kind == RawKind::KeyDown || event.kind == RawKind::KeyUp) return keyboard_proc(event);
  return mouse_proc(event);
}

bool Hook::keyboard_proc(const RawInputEvent& event) {
  health_.callbacks.fetch_add(1);
  const std::uint32_t t0 = input_->tick_ms();
  auto finish = [&](bool swallow) {
    const std::uint32_t own = input_->tick_ms() - t0;
    raise_max(health_.max_own_ms, own);
    if (own > 99) health_.slow_count.fetch_add(1);
    return swallow;
  };
  if (event.extra == heartbeat_tag()) {
    health_.beat.store(true);
    return finish(true);
  }
  if (event.extra == kOwnInputMarker) return false;

  std::uint16_t vk = event.vk;
  if (vk == 0x10) vk = (event.scan & 0xFF) == 0x36 ? 0xA1 : 0xA0;
  else if (vk == 0x11) vk = event.extended ? 0xA3 : 0xA2;
  else if (vk == 0x12) vk = event.extended ? 0xA5 : 0xA4;
  // The left Control that a layout adds to an AltGr press is not a key of the user's.
  if (vk == 0xA2 && (event.scan & 0x200)) return false;

  const bool down = event.kind == RawKind::KeyDown;
  if (event.injected && vk != kPacket && event.scan == 0) return false;
  if (!event.injected && vk == kCapsLock) return caps_lock_event(down);

  const std::uint32_t t = event.time_ms;
  std::bitset<256> held;
  for (std::uint16_t k = 0; k < 256; ++k) {
    if (!down_[k] || (k == vk && !down)) continue;
    if (t - last_[k] > threshold_ && !input_->key_down(k)) {
      down_[k] = false;  // released where the hook could not see it
      continue;
    }
    if (k != vk) held.set(k);
  }
  bool was_down = false;
  if (vk < 256) {
    was_down = down_[vk];
    down_[vk] = down;
    last_[vk] = t;
  }

  const HookMatch match = match_hook_shortcut(vk, down, was_down);
  switch (match.verdict) {
    case Verdict::Swallow: return finish(true);
    case Verdict::SpeechStop:
    case Verdict::DictationCancel:
    case Verdict::Choice:
      send_(HookActionEvent{static_cast<std::uint8_t>(static_cast<int>(match.verdict) - 2), match.digit});
      return finish(true);
    case Verdict::NotConsumed: break;
  }
  if (vk == kEscape && down && !lib::shortcut_recording_flag().load()) {
    if (services_.cancel_cursor_control && services_.cancel_cursor_control()) return finish(true);
  } else if (!down && was_down && windows_webview_recovery::session_is_text_flag().load() &&
             strokes_.shift_up_eligible.load()) {
    // Only a text session that owes the drawing key's release looks the drawing chord up.
    if (const auto name = hotkeys_windows_worker::key_name(vk); name && draw_chord_broken(*name)) text_shift_up();
  }

  if (was_down != down) {
    KeyEvent k;
    k.at = now_();
    k.held = held;
    k.scan_code = event.scan;
    k.vk = vk;
    k.down = down;
    k.ctrl = (vk == 0xA2 || vk == 0xA3) ? down : physically(0x11);
    k.shift_with_modifier = down && shift_with_modifier(vk);
    k.injected = event.injected;
    send_(std::move(k));
  }
  return finish(false);
}

bool Hook::mouse_proc(const RawInputEvent& event) {
  // Every pointer event also proves the stream alive.
  health_.callbacks.fetch_add(1);
  const bool left = event.button == platform::hotkeys::kButtonLeft;
  if (event.kind == RawKind::ButtonDown) {
    if (left) {
      send_(LeftButtonDownEvent{event.injected});
    } else if (!event.injected && services_.note_user_input) {
      services_.note_user_input();
    }
  }
  return handle_pointer(event);
}

bool Hook::handle_pointer(const RawInputEvent& event) {
  // Injected pointer input never starts a stroke, is never held and is never reported.
  if (event.injected) return false;
  const bool in_stroke = strokes_.in_progress.load();
  const bool text = windows_webview_recovery::session_is_text_flag().load();
  const bool left = event.button == platform::hotkeys::kButtonLeft;
  const std::int32_t x = event.x, y = event.y;
  switch (event.kind) {
    case RawKind::Motion:
      if (pointer_.held.load()) {
        const auto press = pointer_.take_dragged_press(x, y);
        if (!press) return false;
        strokes_.begin_stroke(to_i32(press->x), to_i32(press->y), text);
        strokes_.send_stroke_point(attention_gesture::StrokePhase::Move, x, y);
        return false;
      }
      if (in_stroke) strokes_.send_stroke_point(attention_gesture::StrokePhase::Move, x, y);
      return false;
    case RawKind::ButtonDown: {
      if (!left) return false;
      const bool eligible = !in_stroke && windows_webview_recovery::session_present_flag().load() &&
                            (lib::voice_active_flag().load() || text);
      if (!eligible) {
        report_pointer(0, in_stroke, x, y);
        return false;
      }
      bool draw = false;
      if (!lib::shortcut_recording_flag().load() && services_.describe_binding)
        if (const auto binding = services_.describe_binding("shortcut.draw"))
          draw = binding_matches_held(*binding, held_modifier_names());
      if (draw) {
        strokes_.begin_stroke(x, y, text);
        return true;
      }
      if (services_.recording_active && services_.recording_active()) {
        const auto owner = services_.window_process_at ? services_.window_process_at(x, y) : std::nullopt;
        if (owner != static_cast<std::uint32_t>(getpid())) {
          pointer_.hold_press(x, y);
          return true;
        }
      }
      pointer_.drop_held_press();
      report_pointer(0, false, x, y);
      return false;
    }
    case RawKind::ButtonUp:
      if (!left) return false;
      if (pointer_.held.exchange(false)) {
        const auto press = pointer_.take_press();
        if (!press) return true;
        report_pointer(0, false, x, y);
        report_pointer(1, false, x, y);
        // A desktop that only lets the program observe has given the press to the application
        // already: clicking again would click twice.
        if (input_->withholds_events() && services_.replay_click) services_.replay_click(press->x, press->y);
        return true;
      }
      if (strokes_.started.exchange(false)) {
        strokes_.in_progress.store(false);
        if (in_stroke) strokes_.send_stroke_point(attention_gesture::StrokePhase::End, x, y);
        strokes_.clear_clip();
        if (pointer_.deferred_shift_up.exchange(false)) strokes_.send(attention_gesture::TextShiftUp{now_()});
        return true;
      }
      report_pointer(1, in_stroke, x, y);
      return false;
    case RawKind::Wheel: report_pointer(2, in_stroke, x, y); return false;
    case RawKind::KeyDown:
    case RawKind::KeyUp: return false;
  }
  return false;
}

void Hook::report_pointer(std::uint8_t action, bool suppressed, std::int32_t x, std::int32_t y) {
  const bool text = windows_webview_recovery::session_is_text_flag().load();
  if (!lib::voice_active_flag().load() && !text) suppressed = true;
  auto report = [&](bool is_click, std::uint8_t a) {
    if (services_.report_pointer) services_.report_pointer(x, y, is_click, a);
  };
  if (action == 1 && pointer_.click_reported.load()) {
    if (text) return;
    pointer_.click_reported.store(false);
    report(true, 1);
    return;
  }
  if (suppressed || !windows_webview_recovery::session_present_flag().load()) return;
  if (action == 0) {
    if (text || physically(0x10) || physically(0x11) || physically(0x12) || physically(0x5B) || physically(0x5C)) return;
    pointer_.click_reported.store(true);
    report(true, 0);
  } else if (action == 2) {
    report(false, 2);
  }
}

bool Hook::draw_chord_broken(std::string_view name) {
  const auto binding = services_.describe_binding ? services_.describe_binding("shortcut.draw") : std::nullopt;
  if (!binding) return false;
  // "Shift" covers "ShiftLeft" and "ShiftRight".
  if (std::ranges::none_of(binding->keys, [&](const std::string& k) { return name.starts_with(k); })) return false;
  auto held = held_modifier_names();
  std::erase(held, name);
  return !binding_matches_held(*binding, held);
}

void Hook::text_shift_up() {
  if ((services_.recording_active && services_.recording_active()) || !windows_webview_recovery::session_is_text_flag().load())
    return;
  if (!strokes_.shift_up_eligible.exchange(false)) return;
  // While the stroke's button is down, its release sends the message.
  if (strokes_.in_progress.load()) {
    pointer_.deferred_shift_up.store(true);
    return;
  }
  strokes_.send(attention_gesture::TextShiftUp{now_()});
}

void PointerState::hold_press(double x, double y) {
  {
    std::lock_guard lock(mutex_);
    press_ = HeldPress{x, y};
  }
  held.store(true);
}

std::optional<HeldPress> PointerState::take_dragged_press(double x, double y) {
  std::lock_guard lock(mutex_);
  if (!press_) return std::nullopt;
  const double dx = x - press_->x, dy = y - press_->y;
  if (dx * dx + dy * dy < 16) return std::nullopt;
  held.store(false);
  return std::exchange(press_, std::nullopt);
}

std::optional<HeldPress> PointerState::take_press() {
  std::lock_guard lock(mutex_);
  return std::exchange(press_, std::nullopt);
}

void PointerState::drop_held_press() {
  held.store(false);
  std::lock_guard lock(mutex_);
  press_.reset();
}

void PointerState::clear_for_session_change() {
  drop_held_press();
  click_reported.store(false);
  deferred_shift_up.store(false);
}

PointerState& pointer_state() {
  static auto* state = new PointerState;  // read by the hook thread until the process ends
  return *state;
}

HookMatch Hook::match_hook_shortcut(std::uint16_t vk, bool down, bool was_down) {
  const std::uint32_t mark = vk + 1u;
  if (swallow_mark_.load() == mark) {
    if (down && was_down) return {Verdict::Swallow};
    swallow_mark_.store(0);
    if (!down) return {Verdict::Swallow};
  }
  auto& speech = lib::speech_active_flag();
  auto& dictation = dictation_anywhere_active_flag();
  if (!down || was_down || (!speech.load() && !dictation.load())) return {};

  const bool dictating = dictation.load();
  const std::uint8_t count = dictating ? prompt_key_count().load() : 0;
  auto describe = [&](std::string_view id) -> std::optional<shortcut_registry::Binding> {
    return services_.describe_binding ? services_.describe_binding(id) : std::nullopt;
  };
  const auto dictation_binding = count ? describe("shortcut.dictation.anywhere") : std::nullopt;
  const auto cancel = describe("shortcut.voice.cancel");
  const auto stop = describe("shortcut.speech.stop");
  const auto held = held_names_with(vk);
  const bool recording = lib::shortcut_recording_flag().load();

  HookMatch candidate;
  if (chord_matches_held(dictating, recording, cancel, held)) {
    candidate = {Verdict::DictationCancel};
  } else {
    for (const auto& name : held) {
      auto n = digit_of(name);
      if (!n) continue;
      if (*n >= 1 && *n <= 9) {
        shortcut_registry::Binding choice{{"Meta", "Digit" + std::to_string(*n)}, "chord", {}, {}, {}};
        if (chord_matches_held(count >= *n, recording, choice, held) &&
            !(dictation_binding && binding_matches_held(*dictation_binding, held)))
          candidate = {Verdict::Choice, *n};
      }
      break;
    }
    if (candidate.verdict == Verdict::NotConsumed && chord_matches_held(speech.load(), recording, stop, held))
      candidate = {Verdict::SpeechStop};
  }

  bool claimed = false;
  switch (candidate.verdict) {
    case Verdict::SpeechStop: claimed = speech.exchange(false); break;
    case Verdict::DictationCancel:
      prompt_key_count().store(0);
      claimed = dictation.exchange(false);
      break;
    case Verdict::Choice: claimed = prompt_key_count().exchange(0) >= candidate.digit; break;
    default: return {};
  }
  if (!claimed) return {};
  swallow_mark_.store(mark);
  return candidate;
}

bool Hook::caps_lock_event(bool down) {
  if (!down) {
    const bool consumed = caps_consumed_;
    caps_down_ = caps_consumed_ = false;
    if (consumed && services_.stop_recording) services_.stop_recording();
    return consumed;
  }
  if (caps_down_) return caps_consumed_;
  caps_down_ = true;
  bool result = false;
  const bool chord = std::ranges::any_of(kModifierKeys, [&](std::uint16_t k) { return input_->key_down(k); });
  if (!lib::shortcut_recording_flag().load() && !chord && services_.start_recording)
    result = services_.start_recording();
  caps_consumed_ = result;
  return result;
}

void Hook::interrupt_keyboard_monitoring() {
  if (services_.interrupt_recording) services_.interrupt_recording();
  const bool caps = input_->key_down(kCapsLock);
  if (!caps && services_.stop_recording) services_.stop_recording();
  caps_down_ = caps;
  caps_consumed_ = caps_consumed_ && caps;
}

void Hook::reset_key_state() {
  interrupt_keyboard_monitoring();
  std::fill(std::begin(down_), std::end(down_), false);
  swallow_mark_.store(0);
  send_(ResetEvent{});
}

}  // namespace app_lib::hotkeys_windows
