#pragma once
// Synthesised keys and pointer events on an X11 display through XTest.
//
// Keys are found on the keyboard layout as the XKB extension describes it, in the group the
// keyboard is in now (the user's current layout of several). A character is typed with the key
// and the shift keys (none, Shift, the level-3 shift key AltGr, or both) that make the server
// produce it with the modifiers locked now (Caps Lock), the fewest first. A key or character on
// no key of the layout is put for the moment on a spare keycode (one without symbols in the core
// mapping); the mapping of every spare key used is put back at the end of the injection, after
// the applications had time to read the events. Every modifier a character pressed is released
// again in the same injection.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop/desktop.hpp"

struct xkb_context;

namespace platform::desktop {

// Spare key codes given a keysym for characters the layout has no key for.
struct SpareKeys {
  std::map<std::uint32_t, xcb_keycode_t> remapped;  // keysym -> key code
  std::uint8_t per = 0;                             // keysyms per key code of the rows written
  std::chrono::steady_clock::time_point last_use{};
};

class X11Input {
 public:
  X11Input(xcb_connection_t* connection, xcb_window_t root) : c_(connection), root_(root) {}
  ~X11Input();
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;
  // The number of events the server accepted, in order.
  std::size_t send(std::span<const InputEvent> events);
  std::optional<std::vector<std::uint32_t>> held_keys();
  // The key that types the character on the layout, as send() would find it.
  std::optional<LayoutKey> layout_key_for_char(char32_t character);
  // The keyboard's layouts (its XKB groups) by name, in group order.
  std::vector<std::string> layout_names();

 private:
  // The XKB extension set up on the connection at the first use; false when the server has none.
  bool xkb_ready();
  // Gives the spare keys their empty rows back once kSpareKeyHold has passed since their last
  // use (at once, after kSpareKeyGrace, with time_point::max()).
  void release_spare_keys(std::chrono::steady_clock::time_point now);
  static constexpr std::chrono::seconds kSpareKeyHold{2};
  static constexpr std::chrono::milliseconds kSpareKeyGrace{150};

  xcb_connection_t* c_;
  xcb_window_t root_;
  std::mutex mutex_;  // one injection at a time: spare keys are remapped during it
  // Under the mutex.
  bool xkb_tried_ = false;
  xkb_context* context_ = nullptr;
  std::int32_t device_ = -1;
  SpareKeys spare_;
};

}  // namespace platform::desktop
