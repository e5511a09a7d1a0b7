#pragma once
// The shortcut hook: the first look at every global key and pointer-button event. It keeps the
// table of keys down (auto-repeats and a lost release repaired by time), passes over the
// program's own synthesised input, decides the few keys that must be caught before the focused
// application sees them (Escape while a reply is spoken or dictation anywhere runs, Windows +
// digit to pick a dictation prompt, Escape while an agent drives the cursor, Caps Lock held for a
// screen recording) and hands every change of a key's state to the hotkey worker as a HookEvent.
//
// "Swallow" is the decision that the event is the program's: on X11 an observed event cannot be
// withheld from the focused application (only grabbed combinations are; the registered hot keys
// grab theirs), so a swallowed key here still reaches it. The decision still hides the rest of
// that key (its repeats and release) from the worker.
//
// Thread contract: a Hook belongs to the one thread that reads the raw input; the flags it reads
// are atomics written by command handlers on other threads. HookChannel may be used from any
// thread.
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_lib/attention_gesture/strokes.hpp"
#include "app_lib/shortcut_registry/catalogue.hpp"
#include "platform/hotkeys/raw_input.hpp"

namespace platform::desktop {
class Desktop;
}

namespace app_lib::hotkeys_windows {

using Clock = std::chrono::steady_clock;

// The extra information of the program's own synthesised keys and of the watchdog's heartbeat
// (process id in the upper 32 bits).
inline constexpr std::uint32_t kOwnInputMarker = 0x4B52564Cu;
inline constexpr std::uint32_t kHeartbeatMarker = 0x4B524842u;
std::uint64_t heartbeat_tag();

struct KeyEvent {
  Clock::time_point at;
  std::bitset<256> held;  // the other keys down
  std::uint32_t scan_code = 0;
  std::uint16_t vk = 0;
  bool down = false;
  bool ctrl = false;
  bool shift_with_modifier = false;
  bool injected = false;
};
struct RegisteredHotKeyEvent {
  std::uint8_t action = 0;
};
// action 0: speech stop, 1: dictation-anywhere cancel, 2: prompt choice (digit 1..9)
struct HookActionEvent {
  std::uint8_t action = 0;
  std::uint8_t digit = 0;
};
struct LeftButtonDownEvent {
  bool injected = false;
};
struct ResetEvent {};
using HookEvent = std::variant<KeyEvent, RegisteredHotKeyEvent, HookActionEvent, LeftButtonDownEvent, ResetEvent>;

// Unbounded: a sender never waits.
class HookChannel {
 public:
  void send(HookEvent event);
  // The next event, waiting until `deadline`; none when the time passed or the channel closed.
  std::optional<HookEvent> receive_until(Clock::time_point deadline);
  // The next event if one is waiting.
  std::optional<HookEvent> try_receive();
  void close();
  bool closed() const;
  // Open again and empty, for a new worker after the old one ended.
  void reopen();

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<HookEvent> events_;
  bool closed_ = false;
};

// The keyboard procedure's own statistics, for the watchdog.
struct HookHealth {
  std::atomic<std::uint64_t> callbacks{0};
  std::atomic<std::uint32_t> max_own_ms{0};
  std::atomic<std::uint32_t> max_chain_ms{0};
  std::atomic<std::uint32_t> slow_count{0};
  std::atomic<bool> beat{false};
  std::atomic<std::uint32_t> last_event_tick{0};  // the desktop's tick when the latest raw event was read
};

// The dictation-anywhere state that the page reports (`active`, `promptKeys`).
std::atomic<bool>& dictation_anywhere_active_flag();
std::atomic<std::uint8_t>& prompt_key_count();
void set_dictation_anywhere_active(bool active, std::uint64_t prompt_keys);

// Auto-repeat threshold from the keyboard's delay index (0..3) and speed index (0..31): the
// longest silence of a held key plus 150 ms.
std::uint32_t repeat_threshold_ms(std::uint32_t delay_index, std::uint32_t speed_index);

// The mouse hook's own pointer state, which the attention sessions' bookkeeping also clears when
// the current session changes: a click reported to the attention thread whose release is still
// to come, a drawing key's release waiting for the stroke's button, and the left press held back
// during a screen recording (physical pixels).
// Thread contract: any thread; the flags are atomics, the press is behind its own mutex.
struct HeldPress {
  double x = 0, y = 0;
  bool operator==(const HeldPress&) const = default;
};
struct PointerState {
  std::atomic<bool> click_reported{false};
  std::atomic<bool> deferred_shift_up{false};
  std::atomic<bool> held{false};

  void hold_press(double x, double y);
  // The press once the pointer has moved 4 pixels or more from it (it is taken); none otherwise.
  std::optional<HeldPress> take_dragged_press(double x, double y);
  // The press, taken whatever the pointer did (the flag is left to the caller).
  std::optional<HeldPress> take_press();
  void drop_held_press();
  // What a change of the attention session forgets.
  void clear_for_session_change();

 private:
  std::mutex mutex_;
  std::optional<HeldPress> press_;
};
PointerState& pointer_state();

// What the hook asks of the rest of the program.
struct HookServices {
  std::function<bool()> start_recording;  // true when a screen recording runs afterwards
  std::function<void()> stop_recording;
  std::function<void()> interrupt_recording;
  std::function<bool()> cancel_cursor_control;  // true when something was cancelled
  std::function<std::optional<shortcut_registry::Binding>(std::string_view id)> describe_binding;
  std::function<void()> note_user_input;  // a real right or middle press
  // A click or wheel turn for the attention thread: x, y physical; action 0 press, 1 release, 2 scroll.
  std::function<void(double x, double y, bool is_click, std::uint8_t action)> report_pointer;
  std::function<bool()> recording_active;  // a screen recording runs
  // The process owning the top-level window under the point (physical pixels), none for no window.
  std::function<std::optional<std::uint32_t>(double x, double y)> window_process_at;
  // A left click: pressed at the point, released where the pointer is now.
  std::function<void(double x, double y)> replay_click;
  // None: the process's.
  attention_gesture::StrokeState* strokes = nullptr;
  PointerState* pointer = nullptr;
};
// The process's own: the screen recorder, cursor control, the shortcut store, the desktop.
HookServices process_hook_services();

// The process owning the shown top-level window under the point (physical pixels, rounded), none
// for no window, a window of unknown process or a point that is not finite.
std::optional<std::uint32_t> window_process_at(platform::desktop::Desktop& desktop, double x, double y);
// A left click pressed at the point and released where the pointer is now, as synthesised input.
void replay_click(platform::desktop::Desktop& desktop, double x, double y);

enum class Verdict : std::uint8_t { NotConsumed, Swallow, SpeechStop, DictationCancel, Choice };
struct HookMatch {
  Verdict verdict = Verdict::NotConsumed;
  std::uint8_t digit = 0;
  bool operator==(const HookMatch&) const = default;
};

class Hook {
 public:
  Hook(platform::hotkeys::RawInput& input, HookServices services, std::function<void(HookEvent)> send,
       std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // Reads from another stream of the same desktop (the old one was lost).
  void rebind(platform::hotkeys::RawInput& input) { input_ = &input; }
  // Install: forgets every key, sets the repeat threshold, clears the beat.
  void install(std::uint32_t repeat_threshold = 650);
  // One raw event; true when the program takes it (see the file's note on X11).
  bool process(const platform::hotkeys::RawInputEvent& event);
  bool keyboard_proc(const platform::hotkeys::RawInputEvent& event);
  bool mouse_proc(const platform::hotkeys::RawInputEvent& event);

  HookMatch match_hook_shortcut(std::uint16_t vk, bool down, bool was_down);
  bool caps_lock_event(bool down);
  void interrupt_keyboard_monitoring();
  void reset_key_state();

  // The pointer logic of one raw pointer event that is not injected; true when it is the program's.
  bool handle_pointer(const platform::hotkeys::RawInputEvent& event);
  // The drawing chord no longer holds once the key `name` is up.
  bool draw_chord_broken(std::string_view name);
  // A text session's drawing key was let go after a stroke.
  void text_shift_up();

  // The modifier names physically down, with the key of `vk` after them.
  std::vector<std::string> held_names_with(std::uint16_t vk);
  bool shift_with_modifier(std::uint16_t vk);

  HookHealth& health() { return health_; }
  std::uint32_t repeat_threshold() const { return threshold_; }
  bool table_down(std::uint16_t vk) const { return vk < 256 && down_[vk]; }
  std::uint32_t swallow_mark() const { return swallow_mark_.load(); }

 private:
  bool physically(std::uint16_t vk);
  std::vector<std::string> held_modifier_names();

  platform::hotkeys::RawInput* input_;
  HookServices services_;
  std::function<void(HookEvent)> send_;
  std::function<Clock::time_point()> now_;
  HookHealth health_;
  bool down_[256] = {};
  std::uint32_t last_[256] = {};
  std::uint32_t threshold_ = 650;
  std::atomic<std::uint32_t> swallow_mark_{0};
  // action 0 press, 1 release, 2 scroll.
  void report_pointer(std::uint8_t action, bool suppressed, std::int32_t x, std::int32_t y);
  attention_gesture::StrokeState& strokes_;
  PointerState& pointer_;
  bool caps_down_ = false;
  bool caps_consumed_ = false;
};

}  // namespace app_lib::hotkeys_windows
