#pragma once
// The desktop's global stream of raw key and pointer-button events, seen whichever window has the
// input: the feed of the shortcut hook. Keys are named by the shortcut code's virtual-key codes
// (side-specific modifiers: 0xA0..0xA5, 0x5B, 0x5C) with the keyboard's scan code; an event that a
// program synthesised (XTest on X11) carries the injected mark.
//
// Observation only on X11: the back-end cannot withhold an event from the focused application (a
// key is withheld only by grabbing it, which the registered hot keys do for their own
// combinations); withholds_events() says so, and the scripted input may say otherwise.
//
// Thread contract: a RawInput belongs to the one thread that waits for its events; key_down may
// also be called from that thread only. FakeInput's script controls may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::hotkeys {

enum class RawKind : std::uint8_t { KeyDown, KeyUp, ButtonDown, ButtonUp, Wheel, Motion };

// Pointer buttons.
inline constexpr std::uint8_t kButtonLeft = 1, kButtonMiddle = 2, kButtonRight = 3;

struct RawInputEvent {
  RawKind kind = RawKind::KeyDown;
  std::uint16_t vk = 0;         // keys: the virtual key (0 when the key has none)
  std::uint32_t scan = 0;       // keys: the scan code (bit 0x100: extended; 0x200: added by the system)
  bool extended = false;        // keys: the extended flag (right Control and Alt, arrows)
  std::uint8_t button = 0;      // buttons
  bool injected = false;        // synthesised by a program
  std::uint32_t time_ms = 0;    // the server's millisecond stamp (wraps at 2^32)
  std::uint64_t extra = 0;      // the extra information a synthesiser attached (0 on X11)
  std::int32_t x = 0, y = 0;    // buttons, wheel and motion: the pointer on the desktop, physical pixels
  bool operator==(const RawInputEvent&) const = default;
};

class RawInput {
 public:
  virtual ~RawInput() = default;
  // Waits at most `limit` for events; answers those that came (none when the time passed).
  virtual std::vector<RawInputEvent> wait_events(std::chrono::milliseconds limit) = 0;
  // The key is physically down now, as far as the desktop knows.
  virtual bool key_down(std::uint16_t vk) = 0;
  // The desktop's millisecond clock (the time base of time_ms).
  virtual std::uint32_t tick_ms() = 0;
  // Whether an event the program takes is kept from the application under it. X11 only lets the
  // program observe, so a press the program takes has reached the application already and must
  // not be clicked again.
  virtual bool withholds_events() const { return false; }
};

// One XInput 2 raw event read from the bytes the X server sent, as xcb keeps them (a generic event
// of the input extension, whose major opcode is `opcode`: 32 bytes, the full sequence number, then
// the event's further words): the event without its pointer position and injected
// mark, and the device it came from. None for any other event, a short or truncated one, a button
// release of a wheel step, and event types the hook does not read. Key codes outside the
// keyboard's range have no virtual key.
struct X11RawEvent {
  RawInputEvent event;
  std::uint16_t source = 0;
};
std::optional<X11RawEvent> decode_x11_raw_event(std::span<const std::uint8_t> bytes, std::uint8_t opcode);

// Raw key and button events of every device on the X11 display (XInput 2 raw events on the
// root window); events whose source device is an XTest device are injected.
std::expected<std::unique_ptr<RawInput>, std::string> open_x11_raw_input(const std::string& display);
// X11 when DISPLAY is set, else the reason there is no raw input.
std::expected<std::unique_ptr<RawInput>, std::string> open_desktop_raw_input();

// Scripted raw input for tests: events queued by the script, a physical key state that the
// script sets apart from the events (a release that never arrives), and a clock it moves. The
// physical state follows the stream as it is delivered: wait_events gives one event at a time,
// and key_down then answers as of that event (with the script's set_physical calls made before
// the next one).
class FakeInput final : public RawInput {
 public:
  std::vector<RawInputEvent> wait_events(std::chrono::milliseconds limit) override;
  bool key_down(std::uint16_t vk) override;
  std::uint32_t tick_ms() override;
  bool withholds_events() const override { return withholds_; }
  // A desktop that keeps the program's events from the applications.
  void set_withholds(bool withholds) { withholds_ = withholds; }

  // Queues one event stamped with the fake clock; key events also set the physical state.
  void push(RawInputEvent event);
  void key(std::uint16_t vk, bool down, std::uint32_t scan = 0, bool injected = false);
  // `count` presses of a held key (auto-repeat), without a release.
  void repeat(std::uint16_t vk, int count, std::uint32_t scan = 0);
  void tap(std::uint16_t vk, std::uint32_t scan = 0);
  void button(std::uint8_t button, bool down, bool injected = false, std::int32_t x = 0, std::int32_t y = 0);
  void wheel(std::int32_t x, std::int32_t y);
  void motion(std::int32_t x, std::int32_t y, bool injected = false);
  // The key's physical state alone (no event): a release seen by nobody.
  void set_physical(std::uint16_t vk, bool down);
  void advance(std::uint32_t ms);
  void set_tick(std::uint32_t ms);
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  struct Entry {
    std::optional<RawInputEvent> event;  // none: a change of the physical state alone
    std::uint16_t vk = 0;
    bool down = false;
  };
  void apply_physical_locked();
  std::deque<Entry> entries_;
  bool down_[256] = {};
  std::uint32_t tick_ = 0;
  bool withholds_ = false;
};

}  // namespace platform::hotkeys
