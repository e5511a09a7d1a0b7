#pragma once
// Synthesised keys and pointer events on an X11 display through XTest.
//
// Keys are found on the keyboard layout as the core keyboard mapping presents it (columns: group 1
// levels 1 and 2, group 2 levels 1 and 2, group 1 levels 3 and 4). A character is typed at its
// level: Shift for level 2, the level-3 shift key (AltGr) for level 3, both for level 4, Shift
// inverted for letters while Caps Lock is on. A key or character on no key of the layout is put
// for the moment on a spare keycode (one without symbols); the mapping of every spare key used is
// put back at the end of the injection, after the applications had time to read the events.
// Every modifier a character pressed is released again in the same injection.
#include <xcb/xcb.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/desktop/desktop.hpp"

namespace platform::desktop {

class X11Input {
 public:
  X11Input(xcb_connection_t* connection, xcb_window_t root) : c_(connection), root_(root) {}
  // The number of events the server accepted, in order.
  std::size_t send(std::span<const InputEvent> events);
  std::optional<std::vector<std::uint32_t>> held_keys();
  // The key that types the character on the layout, as send() would find it.
  std::optional<LayoutKey> layout_key_for_char(char32_t character);

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
  std::mutex mutex_;  // one injection at a time: spare keys are remapped during it
};

}  // namespace platform::desktop
