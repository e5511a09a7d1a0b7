#pragma once
// The user's desktop as the program's desktop logic sees it: top-level windows with the facts the
// window list and the captures read, the foreground window and its activation, displays, the
// pointer, the user's input activity, the element that has keyboard focus, synthesised keys and
// pointer events, and the clipboard.
//
// Synthesised input is a list of events injected in order by send_input(): keys named by their
// X11 keysym (the key is found on the keyboard layout; the caller presses and releases modifiers
// itself), characters typed as the layout produces them (the back-end adds Shift or AltGr for
// the character's level and, for a character on no key, remaps a spare key for the moment),
// pointer moves in global pixels, buttons at the pointer and wheel turns. The clipboard is a set
// of formats (MIME types) with their bytes and a sequence number that changes with every new
// content, the program's own included, so a caller can tell whether someone copied meanwhile.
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
#include <string_view>
#include <utility>
#include <variant>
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
  bool dialog = false;             // an owned window that is a dialog of its owner (X11: type dialog, or untyped)
  std::optional<Rect> client;      // the window's own area, the window manager's frame left out; none when unknown
};

// A display's id from its device name: the 32-bit FNV-1a hash of its bytes, 1 for a hash of 0, so
// a display keeps its id while its name stays, whatever its position, size or scale.
constexpr std::uint32_t display_id_for_name(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

// One display.
struct Monitor {
  std::uint32_t id = 0;            // display_id_for_name(device_name) on a real desktop
  std::string device_name;
  bool primary = false;
  Rect frame;                      // global physical pixels
  Rect work_area;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The user's input activity. Unknown parts are none.
// The system's current pointer picture: 32-bit pixels, blue, green, red, alpha, rows top to
// bottom, and the hot spot, in physical pixels.
struct CursorImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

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

  // What identifies the element while it exists (AT-SPI: its bus name and object path as
  // numbers); equal ids name the same element. None when it cannot be read.
  virtual std::optional<std::vector<std::int32_t>> runtime_id() { return std::nullopt; }
  // The process that shows the element; none when unknown.
  virtual std::optional<std::uint32_t> process_id() { return std::nullopt; }
  virtual std::optional<bool> enabled() { return std::nullopt; }
  // Whether it holds the keyboard focus now (read afresh).
  virtual std::optional<bool> has_keyboard_focus() { return std::nullopt; }
  // Whether its text is read-only (the Text pattern's read-only attribute); none when unreadable.
  virtual std::optional<bool> text_read_only() { return std::nullopt; }
  // The selected ranges as character offsets (Unicode scalar values) into the document text, a
  // caret as an empty range; none when they cannot be read.
  struct TextSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const TextSpan&, const TextSpan&) = default;
  };
  virtual std::optional<std::vector<TextSpan>> selection_spans() { return std::nullopt; }
};

// ---- synthesised input ----

// X11 keysyms of the keys the program presses by name.
namespace keysym {
inline constexpr std::uint32_t kShiftL = 0xffe1, kShiftR = 0xffe2, kControlL = 0xffe3, kControlR = 0xffe4;
inline constexpr std::uint32_t kAltL = 0xffe9, kAltR = 0xffea, kSuperL = 0xffeb, kSuperR = 0xffec;
inline constexpr std::uint32_t kMetaL = 0xffe7, kMetaR = 0xffe8, kLevel3Shift = 0xfe03;
inline constexpr std::uint32_t kReturn = 0xff0d, kTab = 0xff09, kEscape = 0xff1b, kBackSpace = 0xff08;
inline constexpr std::uint32_t kDelete = 0xffff, kInsert = 0xff63, kSpace = 0x0020;
inline constexpr std::uint32_t kHome = 0xff50, kLeft = 0xff51, kUp = 0xff52, kRight = 0xff53, kDown = 0xff54;
inline constexpr std::uint32_t kPageUp = 0xff55, kPageDown = 0xff56, kEnd = 0xff57;
inline constexpr std::uint32_t kF1 = 0xffbe;  // F2 ... F20 follow in order
// The keysym of a character: Latin-1 characters are their own keysym, others 0x01000000 + the
// code point.
constexpr std::uint32_t of_character(char32_t c) {
  return (c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff) ? static_cast<std::uint32_t>(c)
                                                                : 0x01000000u + static_cast<std::uint32_t>(c);
}
}  // namespace keysym

// Presses or releases the key that carries `keysym` on the current layout (a letter's key for
// either case). Nothing is added: a chord's modifiers are events of their own.
struct KeyInput {
  std::uint32_t keysym = 0;
  bool press = true;
  friend bool operator==(const KeyInput&, const KeyInput&) = default;
};
// Types one character (press and release) as the layout produces it.
struct CharacterInput {
  char32_t character = 0;
  friend bool operator==(const CharacterInput&, const CharacterInput&) = default;
};
// Moves the pointer to a global pixel.
struct PointerMove {
  Point point;
  friend bool operator==(const PointerMove&, const PointerMove&) = default;
};
enum class PointerButton : std::uint8_t { Left, Right, Middle };
// Presses or releases a button where the pointer is.
struct ButtonInput {
  PointerButton button = PointerButton::Left;
  bool press = true;
  friend bool operator==(const ButtonInput&, const ButtonInput&) = default;
};
// Turns the wheel where the pointer is, in 120ths of a notch: vertical positive away from the user
// (scrolls up), horizontal positive to the right. One axis per event; at least one notch is turned.
struct WheelInput {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
  friend bool operator==(const WheelInput&, const WheelInput&) = default;
};
using InputEvent = std::variant<KeyInput, CharacterInput, PointerMove, ButtonInput, WheelInput>;

// The key that types a character on the current keyboard layout: the keysym of the key's first
// level (its own name: "7" for "/" on a German layout) and the shift keys the character's level
// needs (Shift for level 2, the level-3 shift key AltGr for level 3, both for level 4).
struct LayoutKey {
  std::uint32_t base_keysym = 0;
  bool shift = false;
  bool altgr = false;
  friend bool operator==(const LayoutKey&, const LayoutKey&) = default;
};

// ---- the clipboard ----

// One format of the clipboard's content: a MIME type (or an X11 target name) and its bytes.
struct ClipboardItem {
  std::string format;
  std::string data;
  friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};
// The format of plain UTF-8 text.
inline constexpr std::string_view kClipboardText = "text/plain;charset=utf-8";
// The UTF-8 text of clipboard items: the first of the UTF-8 text formats, else a Latin-1 one
// (STRING, TEXT, text/plain) converted; none when there is no text.
std::optional<std::string> clipboard_text_of(const std::vector<ClipboardItem>& items);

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
  // Whether the primary (left) button is held now; none when the pointer cannot be read.
  virtual std::optional<bool> primary_button_down() { return std::nullopt; }
  // The pointer's picture; none when it is hidden or cannot be read.
  virtual std::optional<CursorImage> cursor_image() { return std::nullopt; }
  // Moves the pointer as synthesised input would; false when it cannot.
  virtual bool move_pointer(Point point) = 0;
  virtual InputActivity input_activity() = 0;

  // ---- synthesised input ----
  // Injects the events in order and answers how many were accepted (it stops at the first one
  // refused; a key or button it pressed before a refusal stays as the events left it, so callers
  // send their releases afterwards). Notes the injection when at least one was accepted. A
  // character typed here leaves no modifier or remapped key behind, whatever happens.
  virtual std::size_t send_input(std::span<const InputEvent> events);
  // The keysyms of the keys held down now (the user's modifiers among them); none when the
  // keyboard cannot be read.
  virtual std::optional<std::vector<std::uint32_t>> held_keys() { return std::nullopt; }
  // The key that types `character` on the current layout; none when no key of the layout types it
  // (or the keyboard cannot be read).
  virtual std::optional<LayoutKey> layout_key_for_char(char32_t character) {
    (void)character;
    return std::nullopt;
  }
  // The names of the installed keyboard layouts in the keyboard's order, as the layout registry
  // describes them ("English (US)", "German (Switzerland)"); empty when the keyboard cannot be read.
  virtual std::vector<std::string> keyboard_layout_names() { return {}; }

  // ---- the clipboard ----
  // The sequence number of the clipboard's content; an error text when there is no clipboard.
  virtual std::expected<std::uint64_t, std::string> clipboard_sequence();
  // Every format of the current content, with its bytes (empty when the clipboard is empty).
  virtual std::expected<std::vector<ClipboardItem>, std::string> clipboard_items();
  // The content as UTF-8 text; an error text when it holds none or cannot be read.
  virtual std::expected<std::string, std::string> clipboard_text();
  // Makes the program the clipboard's owner with these formats (the text formats are offered
  // under each of their usual names); the new content's sequence number.
  virtual std::expected<std::uint64_t, std::string> set_clipboard(std::vector<ClipboardItem> items);
  std::expected<std::uint64_t, std::string> set_clipboard_text(std::string text);

  // ---- screen capture ----
  // The pixels of a non-empty rectangle of the desktop (global physical pixels); parts outside
  // the screen read as black. An error text when the screen cannot be read.
  virtual std::expected<ScreenPixels, std::string> grab_pixels(Rect area);
  // Whether the user's session is on screen (false while it is locked).
  virtual bool input_desktop_available() { return true; }

  // ---- the program's own windows around a capture ----
  // The program's own top-level windows that are on screen now and can be taken out of a picture
  // without moving or focusing anything (X11: mapped override-redirect windows whose _NET_WM_PID
  // is this process), topmost first; an error text when they cannot be listed.
  virtual std::expected<std::vector<WindowHandle>, std::string> own_capture_windows() {
    return std::vector<WindowHandle>{};
  }
  // Takes one of them off the screen for a capture (X11: unmapped), and puts it back.
  virtual std::expected<void, std::string> hide_for_capture(WindowHandle) { return {}; }
  virtual std::expected<void, std::string> show_after_capture(WindowHandle) { return {}; }
  // Returns once what the hidden windows covered has been drawn again.
  virtual void await_repaint() {}

  // ---- accessibility ----
  // The element with keyboard focus; an error text when the accessibility service is missing
  // ("unavailable: ...") or nothing has focus.
  enum class FocusError { Unavailable, NoFocus };
  virtual std::expected<std::unique_ptr<Element>, std::pair<FocusError, std::string>> focused_element() = 0;
  // Reading other windows' accessibility trees, and acting on their elements
  // (accessibility_tree.hpp); null when there is no accessibility service.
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
