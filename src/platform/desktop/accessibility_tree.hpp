#pragma once
// Reading other applications' accessibility trees: a window's root element and, one fetch per
// element, its children with every property the readers need (the counterpart of a cached
// UI Automation request over the element-and-children scope). A reader also acts on the
// elements it fetched: one pattern call each (invoke, toggle, select, expand, collapse, focus,
// scroll, reveal, set a value, select or edit text), every one a fresh call to the application
// that answers whether the application took it.
//
// Text offsets of the text calls count characters (Unicode scalar values) of the element's whole
// text, as AT-SPI does; callers that speak UTF-16 convert.
//
// Two implementations: AT-SPI2 over D-Bus (atspi_tree.cpp), whose connection belongs to one
// thread that carries every call; and SimulatedTree (simulated_tree.hpp), set up by tests.
//
// Threads: an Accessibility may be used from any thread. A Reader belongs to the thread that
// opened it; its calls block that thread and are each bounded by the reader's call time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop.hpp"

namespace platform::desktop {

// A failed call: no answer in time, the element is gone, or any other failure (its text).
enum class CallFault { Timeout, Gone, Other };
struct CallError {
  CallFault fault = CallFault::Other;
  std::string text;
};

// An element's bounding box in global physical pixels (top-left origin).
struct BoxD {
  double left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const BoxD&, const BoxD&) = default;
};

// What one fetch reads of an element, in UI Automation's terms (control types are UI Automation
// ids; pattern availability as flags). None: the property could not be read.
struct ElementProperties {
  std::optional<std::string> name;
  std::optional<int> control_type;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
  std::optional<std::string> help_text;
  std::optional<BoxD> bounds;
  std::optional<bool> enabled;
  std::optional<bool> is_password;
  std::optional<bool> offscreen;
  std::optional<bool> focused;
  std::optional<bool> invoke;          // the element can be activated
  std::optional<bool> toggle;          // it has an on/off state
  std::optional<bool> value_pattern;   // it holds a single value that can be set
  std::optional<bool> selection_item;  // it can be selected in its container
  std::optional<bool> scroll;          // it scrolls its content
  std::optional<bool> scroll_item;     // it can be scrolled into view
  std::optional<bool> expand_collapse; // it opens and closes
  std::optional<bool> selected;
  std::optional<int> toggle_state;     // 0 off, 1 on, 2 indeterminate
  std::optional<int> expand_state;     // 0 collapsed, 1 expanded, 2 partial, 3 leaf
  std::optional<WindowHandle> native_window;
  std::optional<bool> keyboard_focusable;  // it can take the keyboard focus
  std::optional<bool> text_pattern;        // it exposes its text (selection, caret, ranges)
  std::optional<bool> is_default;          // the default button of its dialog (Enter presses it)
  // Read only for text fields (Edit, ComboBox, Document) with a value, never for a password
  // field: a back-end never asks a secret field for its text. A web document's value is its
  // address.
  std::optional<std::string> value;
};

struct FetchedElement {
  std::uint64_t ref = 0;  // names the element within its reader
  ElementProperties properties;
};

// One action of a pattern. Select chooses the element in its container (an option of a list or
// combo box, a tab, a radio button).
enum class ElementAction : std::uint8_t { Invoke, Toggle, Select, Expand, Collapse };

// The Scroll pattern's amounts, by their UI Automation values.
enum class ScrollAmount : std::uint8_t { LargeDecrement = 0, SmallDecrement = 1, NoAmount = 2, LargeIncrement = 3, SmallIncrement = 4 };
struct Scrollable {
  bool horizontal = false;
  bool vertical = false;
  friend bool operator==(const Scrollable&, const Scrollable&) = default;
};

// A range of an element's text in characters, end exclusive; a caret is an empty range.
struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

class AccessibilityReader {
 public:
  virtual ~AccessibilityReader() = default;
  // The window's root element; an error when the window has no accessible counterpart.
  virtual std::expected<FetchedElement, CallError> window_element(WindowHandle window) = 0;
  // The children in document order, each with its properties: the outer error when the list
  // cannot be read, an inner one for a child that cannot.
  virtual std::expected<std::vector<std::expected<FetchedElement, CallError>>, CallError> children(
      std::uint64_t element) = 0;
  // The same children with only their control types (and password-ness) read, except documents
  // (control type 50030), whose properties are read in full: what a walk that looks for
  // documents needs, for a fraction of the requests. By default `children`.
  virtual std::expected<std::vector<std::expected<FetchedElement, CallError>>, CallError> children_outline(
      std::uint64_t element) {
    return children(element);
  }

  // ---- one element, read afresh or acted on ----
  // Every call below answers CallFault::Other with "not supported" for an element that lacks the
  // interface, a refusal with the application's own text, and Gone for an element that went away.
  // The element's properties as they are now (its live state: patterns, states, value).
  virtual std::expected<ElementProperties, CallError> refresh(std::uint64_t element);
  // What identifies the element while it exists; equal for two refs of the same element.
  virtual std::expected<std::string, CallError> identity(std::uint64_t element);
  // One pattern action.
  virtual std::expected<void, CallError> act(std::uint64_t element, ElementAction action);
  // Gives the element the keyboard focus (it does not raise its window).
  virtual std::expected<void, CallError> set_focus(std::uint64_t element);
  // The axes its content can scroll along, and one scroll of its content.
  virtual std::expected<Scrollable, CallError> scrollable(std::uint64_t element);
  virtual std::expected<void, CallError> scroll(std::uint64_t element, ScrollAmount horizontal, ScrollAmount vertical);
  // Scrolls its containers until it is in view.
  virtual std::expected<void, CallError> scroll_into_view(std::uint64_t element);
  // The Value pattern: the value read afresh (never asked of a password field: refused), and
  // replacing it (a text field's whole text, a number's value as text).
  virtual std::expected<std::string, CallError> value(std::uint64_t element);
  virtual std::expected<void, CallError> set_value(std::uint64_t element, const std::string& value);
  // The Text pattern: at most `max_chars` characters of the whole text (from the start), the
  // selected ranges (a caret alone as one empty range at it), selecting one range (replacing the
  // selection; an empty range places the caret), and the text's length in characters.
  virtual std::expected<std::string, CallError> text(std::uint64_t element, std::size_t max_chars);
  virtual std::expected<std::size_t, CallError> text_length(std::uint64_t element);
  virtual std::expected<std::vector<TextRange>, CallError> text_selections(std::uint64_t element);
  virtual std::expected<void, CallError> select_text(std::uint64_t element, TextRange range);
  // EditableText: replaces a range with text (an empty range inserts at its start).
  virtual std::expected<void, CallError> replace_text(std::uint64_t element, TextRange range, const std::string& text);
};

// The error of a call an element does not support.
CallError not_supported();

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // A reader whose calls are bounded by `call_time`; the reason when the service is unavailable.
  virtual std::expected<std::unique_ptr<AccessibilityReader>, std::string> open_reader(
      std::chrono::milliseconds call_time) = 0;
  // Asks the desktop's applications to build their accessibility trees (browsers build them only
  // once an assistive technology is announced). Best effort, at most once per process; nothing
  // where the service has no such switch.
  virtual void request_accessibility() {}
};

// The AT-SPI2 back-end for windows of a desktop (the desktop names each window's process, title
// and frame, by which its accessible frame is found). `desktop` must outlive it. A window's root
// element carries the window's class (WM_CLASS) as its class name. request_accessibility sets the
// session's org.a11y.Status IsEnabled (never ScreenReaderEnabled, which starts a screen reader on
// some desktops).
std::shared_ptr<Accessibility> atspi_accessibility(Desktop& desktop);

}  // namespace platform::desktop
