#pragma once
// The user's desktop as the program's desktop logic sees it: top-level windows with the facts the
// window list and the captures read, the foreground window and its activation, displays, the
// pointer, the user's input activity and the element that has keyboard focus.
//
// Three implementations: the real one on X11 (EWMH window manager, XRandR, XTest, AT-SPI2; see
// x11.hpp), used when a display is there; `Unavailable` (no desktop: every reader answers as the
// system would when it cannot be asked); and `Simulated` (simulated.hpp), an in-memory desktop set
// up by tests.
//
// Threads: every operation may be called from any thread and blocks its caller (real back-end:
// round trips to the X server and the accessibility bus). Callers on the asynchronous runtime run
// them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::desktop {

class Accessibility;  // accessibility_tree.hpp

// A top-level window's handle (X11: the client window's id). 0 is no window.
using WindowHandle = std::uint64_t;

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// What the window list, the window filter and the capture records read of one top-level window.
struct WindowFacts {
  std::uint32_t pid = 0;           // owning process; 0 when unknown
  bool visible = false;            // shown, or minimised (a minimised window is still "visible")
  bool iconic = false;             // minimised
  bool tool_window = false;        // a helper window kept out of the task list
  bool no_activate = false;        // never takes the foreground
  bool owned = false;              // has an owner window (dialogs, pop-ups)
  bool shell = false;              // the desktop background or a panel/dock of the shell
  bool click_through = false;      // input passes through it
  std::optional<bool> cloaked;     // on another virtual desktop; none when unreadable
  std::string class_name;          // the window's class (X11: WM_CLASS class part); may be empty
  std::string title;               // UTF-8; empty when untitled
  std::optional<Rect> frame;       // the frame on screen, decorations included; none when unreadable
  std::optional<Rect> restored;    // a minimised window's restored rectangle; none when unknown
  std::optional<WindowHandle> owner;  // the window it belongs to (X11: WM_TRANSIENT_FOR), when known
};

// One display.
struct Monitor {
  std::uint32_t id = 0;            // stable while the display is connected
  std::string device_name;
  bool primary = false;
  Rect frame;                      // global physical pixels
  Rect work_area;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The user's input activity. Unknown parts are none.
struct InputActivity {
  // Time since the user's own last input as the input hooks saw it.
  std::optional<std::chrono::milliseconds> since_user_input;
  // Time since the system's last input of any kind (the program's injected input included).
  std::optional<std::chrono::milliseconds> since_any_input;
};

// An accessible element (the element that has keyboard focus). Every reader asks the application
// afresh; none means the property cannot be read. A caller that must not learn a secret asks
// is_password() first and reads no text when it is true or unreadable.
class Element {
 public:
  virtual ~Element() = default;
  // The control type as a UI Automation control type id (50004 Edit, 50030 Document, ...).
  virtual std::optional<int> control_type() = 0;
  virtual std::optional<std::string> name() = 0;
  virtual std::optional<bool> is_password() = 0;
  virtual std::optional<std::string> class_name() = 0;
  virtual std::optional<std::string> automation_id() = 0;
  // The value of a single-valued field (the Value pattern); the outer none when the element has
  // no value, the inner when reading it failed.
  virtual bool has_value() = 0;
  virtual std::optional<std::string> value() = 0;
  virtual std::optional<bool> value_read_only() = 0;
  // The text of a text control (the Text pattern).
  virtual bool has_text() = 0;
  // The selected ranges' texts, at most `max_chars` characters each; none when the selection
  // cannot be read. A caret counts as an empty range.
  virtual std::optional<std::vector<std::string>> selections(std::size_t max_chars) = 0;
  // The whole document's text, at most `max_chars` characters; an error text when the document
  // range cannot be taken.
  virtual std::expected<std::string, std::string> document_text(std::size_t max_chars) = 0;
};

// Pixels grabbed from the screen: 4 bytes a pixel (blue, green, red, unused), rows top to bottom
// with no padding between them.
struct ScreenPixels {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The numbering of listed windows (window ids); kept with the desktop it numbers, for the life of
// the process. Guarded by `lock` (the window-list lock).
struct WindowNumbering {
  std::mutex lock;
  std::map<std::pair<std::uint32_t, WindowHandle>, std::uint32_t> numbers;
  std::map<std::uint32_t, std::uint32_t> last_number;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // ---- windows ----
  // The top-level application windows, topmost first; an error text when they cannot be
  // enumerated (the system's reason, without a prefix).
  virtual std::expected<std::vector<WindowHandle>, std::string> top_level_windows() = 0;
  // The facts of windows, one per handle in order; none for a window that is gone.
  virtual std::vector<std::optional<WindowFacts>> window_facts(std::span<const WindowHandle> windows) = 0;
  std::optional<WindowFacts> window_facts(WindowHandle window);
  // Whether the handle still names a window (shown or not).
  virtual bool window_exists(WindowHandle window) = 0;
  // The full path of a process's executable, or the system's error.
  virtual std::expected<std::string, std::string> process_image_path(std::uint32_t pid) = 0;
  // The application's name for a process (the name its windows give their program), or none.
  virtual std::optional<std::string> process_app_name(std::uint32_t pid) = 0;

  // ---- foreground ----
  virtual std::optional<WindowHandle> foreground_window() = 0;
  // One request to make the window the foreground window; false when it could not be made.
  virtual bool request_foreground(WindowHandle window) = 0;
  virtual bool minimize(WindowHandle window) = 0;
  // Shows a minimised window again without giving it the foreground.
  virtual bool restore(WindowHandle window) = 0;
  // Moves the window's frame to a global position.
  virtual bool move(WindowHandle window, Point top_left) = 0;
  // Moves and sizes the window so that its frame, decorations included, covers `frame`, without
  // activating it or changing its stacking; false when it cannot be asked to.
  virtual bool set_frame(WindowHandle window, Rect frame) {
    (void)window;
    (void)frame;
    return false;
  }

  // ---- displays, pointer, input ----
  // The displays in the system's order; empty when they cannot be read.
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Point> cursor_position() = 0;
  // Moves the pointer as synthesised input would; false when it cannot.
  virtual bool move_pointer(Point point) = 0;
  virtual InputActivity input_activity() = 0;

  // ---- screen capture ----
  // The pixels of a non-empty rectangle of the desktop (global physical pixels); parts outside
  // the screen read as black. An error text when the screen cannot be read.
  virtual std::expected<ScreenPixels, std::string> grab_pixels(Rect area);
  // Whether the user's session is on screen (false while it is locked).
  virtual bool input_desktop_available() { return true; }

  // ---- accessibility ----
  // The element with keyboard focus; an error text when the accessibility service is missing
  // ("unavailable: ...") or nothing has focus.
  enum class FocusError { Unavailable, NoFocus };
  virtual std::expected<std::unique_ptr<Element>, std::pair<FocusError, std::string>> focused_element() = 0;
  // Reading other windows' accessibility trees (accessibility_tree.hpp); null when there is no
  // accessibility service.
  virtual std::shared_ptr<Accessibility> accessibility() { return nullptr; }

  // ---- time ----
  // The waits of the desktop logic (foreground confirmation, restore polls) pass through these,
  // so the simulation runs them in virtual time.
  virtual std::chrono::steady_clock::time_point now();
  virtual void sleep_for(std::chrono::milliseconds duration);

  WindowNumbering& numbering() { return numbering_; }

  // The program's own synthesised input: each injection notes its instant (on this desktop's
  // clock), so the idle test can tell it from the user's.
  void note_injected_input();
  std::optional<std::chrono::milliseconds> since_injected_input();

 private:
  WindowNumbering numbering_;
  std::mutex injected_mutex_;
  std::optional<std::chrono::steady_clock::time_point> injected_at_;
};

// No desktop: enumeration fails with `reason`, there are no displays, no pointer, no foreground
// window and no accessibility service.
class Unavailable final : public Desktop {
 public:
  explicit Unavailable(std::string reason) : reason_(std::move(reason)) {}
  std::expected<std::vector<WindowHandle>, std::string> top_level_windows() override;
  std::vector<std::optional<WindowFacts>> window_facts(std::span<const WindowHandle> windows) override;
  bool window_exists(WindowHandle) override { return false; }
  std::expected<std::string, std::string> process_image_path(std::uint32_t pid) override;
  std::optional<std::string> process_app_name(std::uint32_t) override { return std::nullopt; }
  std::optional<WindowHandle> foreground_window() override { return std::nullopt; }
  bool request_foreground(WindowHandle) override { return false; }
  bool minimize(WindowHandle) override { return false; }
  bool restore(WindowHandle) override { return false; }
  bool move(WindowHandle, Point) override { return false; }
  std::vector<Monitor> monitors() override { return {}; }
  std::optional<Point> cursor_position() override { return std::nullopt; }
  bool move_pointer(Point) override { return false; }
  InputActivity input_activity() override { return {}; }
  std::expected<std::unique_ptr<Element>, std::pair<FocusError, std::string>> focused_element() override;
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The full path of a process's executable from /proc (shared by the real back-end).
std::expected<std::string, std::string> proc_image_path(std::uint32_t pid);

// The program's desktop: the real one when the environment names a display it can open, else
// `Unavailable` with the reason. Opened on first use, kept for the process.
std::shared_ptr<Desktop> system_desktop();
// Replaces the program's desktop (tests, tools); returns the previous one.
std::shared_ptr<Desktop> set_system_desktop(std::shared_ptr<Desktop> desktop);

}  // namespace platform::desktop
