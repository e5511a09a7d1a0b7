#pragma once
// An in-memory accessibility tree for tests: elements with their properties, the children of
// each, the root element of each window, and failures a test puts in (a child list that cannot be
// read, a child that is gone or does not answer in time, a reader that cannot be opened). Each
// call can run a hook (a test advances its virtual clock there, or changes the tree mid-walk).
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
  };
  void call_hook();

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Node> nodes_;
  std::map<WindowHandle, std::uint64_t> roots_;
  std::uint64_t next_ = 1;
  std::optional<std::string> open_failure_;
  std::function<void()> hook_;
  int calls_ = 0;
  std::chrono::milliseconds last_call_time_{0};
};

}  // namespace platform::desktop
