#pragma once
// An in-memory desktop for tests: windows with their facts in z-order, processes, the foreground
// window, displays, the pointer, input activity, a focused element, synthesised input and the
// clipboard, all set up by the test. Time is virtual: sleep_for() advances it at once and runs the
// events scheduled up to then, so waits of seconds take no time and a test can make something
// happen in the middle of one.
//
// Input: every accepted event is recorded; key events keep the set of held keys (the user's held
// modifiers are set by the test); a hook runs after each accepted event, where a test switches the
// foreground window between keystrokes or lets an application answer a paste. The clipboard holds
// items and a sequence number that every new content (the program's, or a copy another program
// makes) increments; reads and writes can fail, and a hook after each of the program's writes
// stands for a clipboard manager that rewrites new entries.
#include <array>
#include <functional>
#include <mutex>

#include "platform/desktop/desktop.hpp"

namespace platform::desktop {

// The focused element of the simulation, with a count of the text reads made on it.
struct SimulatedElement {
  std::optional<int> control_type;
  std::optional<std::string> name;
  std::optional<bool> is_password = false;
  std::optional<std::string> class_name;
  std::optional<std::string> automation_id;
  bool has_value = false;
  std::optional<std::string> value;
  std::optional<bool> read_only;
  bool has_text = false;
  std::optional<std::vector<std::string>> selections = std::vector<std::string>{};
  std::expected<std::string, std::string> document;
  // Reads of value(), selections() and document_text() made so far.
  int text_reads = 0;
  std::optional<std::vector<std::int32_t>> runtime_id;
  std::optional<std::uint32_t> process_id;
  std::optional<bool> enabled = true;
  std::optional<bool> has_keyboard_focus = true;
  std::optional<bool> text_read_only = false;
  std::optional<std::vector<Element::TextSpan>> selection_spans;
};

class Simulated final : public Desktop {
 public:
  struct Process {
    std::expected<std::string, std::string> image_path = std::unexpected(std::string("no such process"));
    std::optional<std::string> app_name;
  };

  // ---- set-up (any thread) ----
  // A new window above all others; its handle (handles are never reused).
  WindowHandle add_window(WindowFacts facts);
  // Changes a window's facts.
  void update(WindowHandle window, const std::function<void(WindowFacts&)>& change);
  WindowFacts facts_of(WindowHandle window) const;
  // Closes the window: it is gone from the list and window_exists() is false.
  void close(WindowHandle window);
  // Puts a window on top of the z-order.
  void bring_to_top(WindowHandle window);
  void set_process(std::uint32_t pid, Process process);
  void set_foreground(std::optional<WindowHandle> window);
  // The window will not take the foreground (requests fail).
  void refuse_foreground(WindowHandle window, bool refuse = true);
  // The window will not come back from minimised.
  void refuse_restore(WindowHandle window, bool refuse = true);
  void fail_enumeration(std::optional<std::string> reason);
  void set_monitors(std::vector<Monitor> monitors);
  void set_cursor(std::optional<Point> point);
  void set_input_activity(InputActivity activity);
  void set_focused(std::shared_ptr<SimulatedElement> element);
  void set_focus_error(FocusError error, std::string text);
  // The accessibility service windows are read through (a SimulatedTree); none by default.
  void set_accessibility(std::shared_ptr<Accessibility> accessibility);
  // The screen's pixel model: the colour (blue, green, red) of every global pixel on a display;
  // pixels on no display are black. By default a pixel's colour follows from its coordinates
  // (blue = x mod 256, green = y mod 256, red = the display's index + 1).
  using PixelModel = std::function<std::array<std::uint8_t, 3>(std::int32_t x, std::int32_t y)>;
  void set_pixel_model(PixelModel model);
  // Grabs fail with `reason` (none: they succeed again).
  void fail_grabs(std::optional<std::string> reason);
  void set_input_desktop_available(bool available);
  // A window of this program drawn over everything in one colour (blue, green, red) while it is
  // shown, as an override-redirect overlay: not in the window list, listed by
  // own_capture_windows(); hide_for_capture() takes it off the screen until show_after_capture().
  WindowHandle add_own_overlay(Rect frame, std::array<std::uint8_t, 3> colour);
  bool overlay_shown(WindowHandle overlay) const;
  // Runs `event` once virtual time has advanced `after` from now.
  void at(std::chrono::milliseconds after, std::function<void(Simulated&)> event);

  // ---- input set-up ----
  // The keys held down now (the user's modifiers); none: the keyboard cannot be read.
  void set_held_keys(std::optional<std::vector<std::uint32_t>> keys);
  void set_keyboard_layout_names(std::vector<std::string> names);
  // Each send_input call accepts only its first `count` events (none: all of them).
  void accept_inputs(std::optional<std::size_t> count);
  // Runs after each accepted event, outside the desktop's lock.
  void on_input(std::function<void(Simulated&, const InputEvent&)> hook);
  // The keyboard layout: the key of each character it types. By default (none) every character
  // is on a key of its own at the first level, as the punctuation of a US layout is.
  void set_keyboard_layout(std::optional<std::map<char32_t, LayoutKey>> layout);

  // ---- clipboard set-up ----
  // Another program copies: the content becomes `items` with a new sequence number.
  void copy_from_other_program(std::vector<ClipboardItem> items);
  // Reads (sequence, items, text) or writes fail with `reason` (none: they work again).
  void fail_clipboard_reads(std::optional<std::string> reason);
  void fail_clipboard_writes(std::optional<std::string> reason);
  // Runs after each of the program's own writes, outside the desktop's lock.
  void on_clipboard_write(std::function<void(Simulated&)> hook);

  // ---- what tests read ----
  std::chrono::milliseconds elapsed() const;
  int foreground_requests() const;
  // The rectangles grabbed so far, in order.
  std::vector<Rect> grabs() const;
  // The accepted input events so far, in order, and the number of send_input calls.
  std::vector<InputEvent> inputs() const;
  int input_calls() const;
  void clear_inputs();
  // The clipboard's content and sequence number now, and the program's writes so far.
  std::vector<ClipboardItem> clipboard() const;
  std::uint64_t sequence() const;
  int clipboard_writes() const;

  // ---- Desktop ----
  std::expected<std::vector<WindowHandle>, std::string> top_level_windows() override;
  std::vector<std::optional<WindowFacts>> window_facts(std::span<const WindowHandle> windows) override;
  using Desktop::window_facts;
  bool window_exists(WindowHandle window) override;
  std::expected<std::string, std::string> process_image_path(std::uint32_t pid) override;
  std::optional<std::string> process_app_name(std::uint32_t pid) override;
  std::optional<WindowHandle> foreground_window() override;
  bool request_foreground(WindowHandle window) override;
  bool minimize(WindowHandle window) override;
  bool restore(WindowHandle window) override;
  bool move(WindowHandle window, Point top_left) override;
  bool set_frame(WindowHandle window, Rect frame) override;
  std::vector<Monitor> monitors() override;
  std::optional<Point> cursor_position() override;
  bool move_pointer(Point point) override;
  InputActivity input_activity() override;
  std::expected<std::unique_ptr<Element>, std::pair<FocusError, std::string>> focused_element() override;
  std::shared_ptr<Accessibility> accessibility() override;
  std::size_t send_input(std::span<const InputEvent> events) override;
  std::optional<std::vector<std::uint32_t>> held_keys() override;
  std::optional<LayoutKey> layout_key_for_char(char32_t character) override;
  std::vector<std::string> keyboard_layout_names() override;
  std::expected<std::uint64_t, std::string> clipboard_sequence() override;
  std::expected<std::vector<ClipboardItem>, std::string> clipboard_items() override;
  std::expected<std::string, std::string> clipboard_text() override;
  std::expected<std::uint64_t, std::string> set_clipboard(std::vector<ClipboardItem> items) override;
  std::expected<ScreenPixels, std::string> grab_pixels(Rect area) override;
  std::expected<std::vector<WindowHandle>, std::string> own_capture_windows() override;
  std::expected<void, std::string> hide_for_capture(WindowHandle window) override;
  std::expected<void, std::string> show_after_capture(WindowHandle window) override;
  bool input_desktop_available() override;
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds duration) override;

 private:
  struct Window {
    WindowFacts facts;
    bool refuses_foreground = false;
    bool refuses_restore = false;
  };
  struct Event {
    std::chrono::milliseconds due;
    std::uint64_t order;
    std::function<void(Simulated&)> run;
  };

  mutable std::mutex mutex_;
  std::vector<std::string> layout_names_;  // under mutex_
  std::map<WindowHandle, Window> windows_;
  std::vector<WindowHandle> z_order_;  // topmost first
  WindowHandle next_handle_ = 0x1001;
  std::map<std::uint32_t, Process> processes_;
  std::optional<WindowHandle> foreground_;
  std::optional<std::string> enumeration_failure_;
  std::vector<Monitor> monitors_;
  std::optional<Point> cursor_;
  // Nobody has touched the keyboard or the pointer for an hour.
  InputActivity input_{std::nullopt, std::chrono::hours(1)};
  std::shared_ptr<SimulatedElement> focused_;
  std::optional<std::pair<FocusError, std::string>> focus_error_;
  std::shared_ptr<Accessibility> accessibility_;
  std::chrono::milliseconds elapsed_{0};
  std::vector<Event> events_;
  std::uint64_t event_order_ = 0;
  int foreground_requests_ = 0;
  PixelModel pixel_model_;
  std::optional<std::string> grab_failure_;
  bool input_desktop_ = true;
  std::vector<Rect> grabs_;
  struct Overlay {
    Rect frame;
    std::array<std::uint8_t, 3> colour;
    bool shown = true;
  };
  std::map<WindowHandle, Overlay> overlays_;  // topmost last
  std::optional<std::vector<std::uint32_t>> held_ = std::vector<std::uint32_t>{};
  std::optional<std::size_t> accept_limit_;
  std::optional<std::map<char32_t, LayoutKey>> layout_;
  std::function<void(Simulated&, const InputEvent&)> input_hook_;
  std::vector<InputEvent> inputs_;
  int input_calls_ = 0;
  std::vector<ClipboardItem> clipboard_;
  std::uint64_t sequence_ = 1;
  std::optional<std::string> clipboard_read_failure_;
  std::optional<std::string> clipboard_write_failure_;
  std::function<void(Simulated&)> clipboard_hook_;
  int clipboard_writes_ = 0;
};

}  // namespace platform::desktop
