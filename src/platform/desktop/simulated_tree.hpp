#pragma once
// An in-memory accessibility tree for tests: elements with their properties, the children of
// each, the root element of each window, and failures a test puts in (a child list that cannot be
// read, a child that is gone or does not answer in time, a reader that cannot be opened). Each
// call can run a hook (a test advances its virtual clock there, or changes the tree mid-walk).
//
// Acting on elements follows the element's properties: an action, a focus, a scroll or a text
// call works when the element has the pattern (Invoke for invoke, Toggle for toggle, ...), and
// answers "not supported" when it has not. Its effect is what an application would show: a toggle
// turns the toggle state, a select selects the element, unselects its siblings and shows its name
// as the value of the combo box it belongs to, expand and collapse set the expand state, a focus
// moves the focused state here from every other element, a reveal puts it on screen, and a text
// edit changes its text (and its value). A test makes the application refuse a call with a text,
// and a hook sees every call that was taken (a button's press changes its label, for instance).
#include <functional>
#include <map>
#include <mutex>

#include "platform/desktop/accessibility_tree.hpp"

namespace platform::desktop {

class SimulatedTree final : public Accessibility, public std::enable_shared_from_this<SimulatedTree> {
 public:
  // ---- set-up (any thread) ----
  // A new element (ids count from 1) and its place: the last child of `parent` (0: no parent).
  std::uint64_t add(ElementProperties properties, std::uint64_t parent = 0);
  void set_window_root(WindowHandle window, std::uint64_t element);
  void update(std::uint64_t element, const std::function<void(ElementProperties&)>& change);
  // Takes the element out of its parent's children.
  void remove(std::uint64_t element);
  void fail_children(std::uint64_t element, std::optional<CallError> error);
  // Fetching the element as a child fails with `error`.
  void fail_fetch(std::uint64_t element, std::optional<CallError> error);
  void fail_open(std::optional<std::string> reason);
  // Runs before every call of a reader (window_element and children).
  void on_call(std::function<void()> hook);

  // ---- acting on elements ----
  // The calls of the acting side, by name: "invoke", "toggle", "select", "expand", "collapse",
  // "focus", "scroll", "reveal", "set_value", "select_text", "replace_text".
  // The application refuses that call on the element with `text` (none: takes it again).
  void refuse(std::uint64_t element, std::string call, std::optional<std::string> text);
  // The element's text (the Text pattern), its selected ranges, and the axes it scrolls along.
  void set_text(std::uint64_t element, std::string text, std::vector<TextRange> selections = {});
  void set_scrollable(std::uint64_t element, std::optional<Scrollable> axes);
  // A focus call that is taken leaves the focus where it was (the element does not take it).
  void ignore_focus(std::uint64_t element, bool ignore = true);
  // The element is gone: every call on it answers Gone.
  void vanish(std::uint64_t element);
  // Runs after every call that was taken, with the element and the call's name (outside the lock).
  void on_act(std::function<void(std::uint64_t element, const std::string& call)> hook);
  // The element's text now.
  std::string text_of(std::uint64_t element) const;
  ElementProperties properties_of(std::uint64_t element) const;
  // The calls taken so far, in order: (element, call). Scrolls are noted as "scroll h,v" with the
  // two amounts' numbers.
  std::vector<std::pair<std::uint64_t, std::string>> acts() const;

  // ---- what tests read ----
  int calls() const;
  // Children lists fetched of this element so far.
  int children_calls(std::uint64_t element) const;
  // The call bound of the last reader opened.
  std::chrono::milliseconds last_call_time() const;

  std::expected<std::unique_ptr<AccessibilityReader>, std::string> open_reader(std::chrono::milliseconds call_time) override;

 private:
  class Reader;
  struct Node {
    ElementProperties properties;
    std::vector<std::uint64_t> children;
    std::uint64_t parent = 0;
    std::optional<CallError> children_error;
    std::optional<CallError> fetch_error;
    int children_calls = 0;
    std::map<std::string, std::string> refusals;
    std::string text;
    std::vector<TextRange> selections;
    std::optional<Scrollable> scrollable;
    bool ignores_focus = false;
    bool gone = false;
  };
  void call_hook();
  // The node for an acting call, or its error: gone, refused, or without the pattern.
  std::expected<Node*, CallError> acting_node(std::uint64_t element, const std::string& call, bool supported);
  void after_act(std::uint64_t element, std::string call);
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Node> nodes_;
  std::map<WindowHandle, std::uint64_t> roots_;
  std::uint64_t next_ = 1;
  std::optional<std::string> open_failure_;
  std::function<void()> hook_;
  int calls_ = 0;
  std::chrono::milliseconds last_call_time_{0};
  std::function<void(std::uint64_t, const std::string&)> act_hook_;
  std::vector<std::pair<std::uint64_t, std::string>> acts_;
};

}  // namespace platform::desktop
