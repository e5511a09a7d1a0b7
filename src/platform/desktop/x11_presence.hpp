#pragma once
// The program's taskbar button on an X11 desktop: a mapped 1 x 1 window, fully transparent, named
// "Korvel", that taskbars list like any other window. Choosing its button activates the window,
// which is reported with the pointer's place; closing it from the taskbar is reported too and the
// window stays. Attention sets the window's urgency, which taskbars show by flashing the button.
//
// The window and its connection belong to a thread of their own ("taskbar-presence"), which runs
// the handlers; set_attention may be called from any thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::desktop {

struct PresenceHandlers {
  std::function<void(std::int32_t x, std::int32_t y)> activated;  // the pointer's place, physical pixels
  std::function<void()> close_requested;
};

class X11Presence {
 public:
  // Opens the display and maps the window; the reason when the display cannot be reached.
  static std::expected<std::unique_ptr<X11Presence>, std::string> open(const std::string& display,
                                                                       const std::string& title,
                                                                       PresenceHandlers handlers);
  ~X11Presence();
  X11Presence(const X11Presence&) = delete;
  X11Presence& operator=(const X11Presence&) = delete;

  std::uint32_t window() const;
  void set_attention(bool urgent);
  // The button's picture: width x height pixels, each 0xAARRGGBB, rows from the top.
  void set_icon(std::uint32_t width, std::uint32_t height, std::vector<std::uint32_t> argb);

  struct Impl;

 private:
  explicit X11Presence(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
