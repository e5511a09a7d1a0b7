#pragma once
// The program's own taskbar button, as state: what the button shows for the tray state (a badge,
// an indeterminate progress while working, a flash on entering attention), which clicks count
// (none in the first 1.5 s after the button's window exists), and where a click opens the tray
// panel (the button's last known rectangle, else a box around the click the size of the taskbar
// there). A desktop back-end owns the window and calls these from its own thread.
//
// PresenceState belongs to one thread (the back-end's); ButtonCache may be used from any thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/lib/visual_records.hpp"
#include "shell/app.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::windows_taskbar_presence {

inline constexpr std::chrono::milliseconds kClickQuietAfterStart{1500};
inline constexpr std::int32_t kCacheSlack = 8;
inline constexpr std::uint32_t kSmallestTaskbar = 40;

struct PresenceUpdate {
  lib::TrayVisualState state = lib::TrayVisualState::Idle;
  std::string label;
};

// What the button shows.
struct ButtonVisual {
  bool badge = false;
  bool progress = false;  // indeterminate
  bool flash = false;     // three times
  bool operator==(const ButtonVisual&) const = default;
};
ButtonVisual visual_for(lib::TrayVisualState state, bool flash_allowed);

class PresenceState {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  PresenceState(TimePoint created, std::string label);
  // Takes the pending updates in order; the visual to apply when the state or the label changed
  // (a flash only when the state did).
  std::optional<ButtonVisual> drain(const std::vector<PresenceUpdate>& updates);
  bool accepts_click(TimePoint now) const { return now - created_ >= kClickQuietAfterStart; }
  lib::TrayVisualState state() const { return state_; }
  const std::string& label() const { return label_; }

 private:
  TimePoint created_;
  lib::TrayVisualState state_ = lib::TrayVisualState::Idle;
  std::string label_;
};

// The button's rectangle in physical screen pixels.
struct ButtonRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const ButtonRect&) const = default;
};
struct Point {
  std::int32_t x = 0, y = 0;
};

// The last known button rectangle, shared under its lock.
class ButtonCache {
 public:
  std::optional<ButtonRect> get() const;
  void set(const ButtonRect& rect);

 private:
  mutable std::mutex m_;
  std::optional<ButtonRect> rect_;
};

// The taskbar's thickness at a point: on the first display holding it, the larger of the height
// and width its work area leaves out; 40 when no display holds it.
std::uint32_t taskbar_thickness(const std::vector<shell::Display>& displays, Point at);

// "tray-panel-open" for the overlay next to the rectangle; nothing without such an overlay.
void open_tray_panel(shell::App& app, const ButtonRect& rect);

// Looks the button up near a point (or anywhere); refreshes the cache when found.
using LocateButton = std::function<std::optional<ButtonRect>(std::optional<Point> hint)>;

// A click at `at`: the cached rectangle when the click lies within 8 pixels of it (then looked up
// again), else a fresh lookup, else a box around the click: s = max(taskbar thickness, 40),
// (x - s, y - s/2, 2s, s), which is cached.
void on_taskbar_click(shell::App& app, ButtonCache& cache, Point at, const LocateButton& locate);

// ---- the button on the desktop ----

// Shows the taskbar button on the X11 desktop named by DISPLAY (a window of its own thread) and
// keeps it for the life of the process; a click on it opens the tray panel, closing it ends the
// program. A second call keeps the first button. `clock` times the quiet start (the real clock
// when null; it must outlive the button). Fails without a display.
std::expected<void, std::string> spawn_once(shell::App& app, const base::async::Clock* clock = nullptr);

// The tray state and its text for the button (from the tray-state updater, any thread); nothing
// before the button exists.
void forward_to_taskbar(shell::App& app, lib::TrayVisualState state, const std::string& label);

}  // namespace app_lib::windows_taskbar_presence
