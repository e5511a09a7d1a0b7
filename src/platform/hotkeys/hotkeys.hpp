#pragma once
// System-wide hot keys: a key combination that the desktop delivers to this program whichever
// window has the keyboard. Combinations are named the way the shortcut code names them
// (modifier flags and a virtual-key code); each back-end maps them to its own keyboard.
//
// Thread contract: a HotKeys object belongs to the one thread that registers its combinations
// and waits for their events (a registration belongs to the registering thread). Only
// FakeHotKeys' test controls may be called from other threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform::hotkeys {

inline constexpr std::uint32_t kModAlt = 0x0001;
inline constexpr std::uint32_t kModControl = 0x0002;
inline constexpr std::uint32_t kModShift = 0x0004;
inline constexpr std::uint32_t kModWin = 0x0008;
inline constexpr std::uint32_t kModNoRepeat = 0x4000;  // a held combination fires once

// A registered combination went down (`pressed`) or up.
struct HotKeyEvent {
  std::int32_t id = 0;
  bool pressed = true;
  bool operator==(const HotKeyEvent&) const = default;
};

class HotKeys {
 public:
  virtual ~HotKeys() = default;
  // Takes the combination for `id`; the system's error text when another program holds it or
  // the key does not exist on this keyboard.
  virtual std::expected<void, std::string> register_hotkey(std::int32_t id, std::uint32_t modifiers,
                                                           std::uint32_t vk) = 0;
  // Lets the combination of `id` go; an id that is not registered is ignored.
  virtual void unregister_hotkey(std::int32_t id) = 0;
  // Waits at most `limit` for events of the registered combinations and answers those that came
  // (none when the time passed).
  virtual std::vector<HotKeyEvent> wait_events(std::chrono::milliseconds limit) = 0;
};

// Global hot keys on the X11 display (grabs of the combination's key on the root window).
std::expected<std::unique_ptr<HotKeys>, std::string> open_x11_hotkeys(const std::string& display);

// The text of registration when the desktop has no hot keys: "global shortcuts need an X11
// display (DISPLAY is not set)".
std::string unavailable_reason();
// The desktop's hot keys: X11 when DISPLAY is set, else the reason they are unavailable.
std::expected<std::unique_ptr<HotKeys>, std::string> open_desktop_hotkeys();

}  // namespace platform::hotkeys
