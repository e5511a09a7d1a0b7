#include "platform/desktop/simulated_tree.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"

namespace platform::desktop {

namespace {

// The byte offset of character `index` of UTF-8 text (its end when beyond).
std::size_t byte_of(std::string_view text, std::size_t index) { return base::text::first_chars(text, index).size(); }

bool is_text_type(const ElementProperties& p) {
  return p.control_type == 50004 || p.control_type == 50030 || p.control_type == 50003;
}

}  // namespace

class SimulatedTree::Reader final : public AccessibilityReader {
 public:
  explicit Reader(std::shared_ptr<SimulatedTree> tree) : tree_(std::move(tree)) {}

  std::expected<FetchedElement, CallError> window_element(WindowHandle window) override {
    tree_->call_hook();
    std::lock_guard lock(tree_->mutex_);
    auto root = tree_->roots_.find(window);
    if (root == tree_->roots_.end()) return std::unexpected(CallError{CallFault::Other, "no such window"});
    auto node = tree_->nodes_.find(root->second);
    if (node == tree_->nodes_.end() || node->second.gone) return std::unexpected(CallError{CallFault::Gone, "element gone"});
    return FetchedElement{root->second, node->second.properties};
  }

  std::expected<std::vector<std::expected<FetchedElement, CallError>>, CallError> children(std::uint64_t element) override {
    tree_->call_hook();
    std::lock_guard lock(tree_->mutex_);
    auto node = tree_->nodes_.find(element);
    if (node == tree_->nodes_.end() || node->second.gone) return std::unexpected(CallError{CallFault::Gone, "element gone"});
    ++node->second.children_calls;
    if (node->second.children_error) return std::unexpected(*node->second.children_error);
    std::vector<std::expected<FetchedElement, CallError>> out;
    for (auto id : node->second.children) {
      auto& child = tree_->nodes_.at(id);
      if (child.fetch_error) {
        out.emplace_back(std::unexpected(*child.fetch_error));
      } else {
        out.emplace_back(FetchedElement{id, child.properties});
      }
    }
    return out;
  }

  std::expected<ElementProperties, CallError> refresh(std::uint64_t element) override {
    tree_->call_hook();
    std::lock_guard lock(tree_->mutex_);
    auto node = tree_->nodes_.find(element);
    if (node == tree_->nodes_.end() || node->second.gone) return std::unexpected(CallError{CallFault::Gone, "element gone"});
    if (node->second.fetch_error) return std::unexpected(*node->second.fetch_error);
    return node->second.properties;
  }

  std::expected<std::string, CallError> identity(std::uint64_t element) override {
    std::lock_guard lock(tree_->mutex_);
    auto node = tree_->nodes_.find(element);
    if (node == tree_->nodes_.end() || node->second.gone) return std::unexpected(CallError{CallFault::Gone, "element gone"});
    return "simulated:" + std::to_string(element);
  }

  std::expected<void, CallError> act(std::uint64_t element, ElementAction action) override {
    static constexpr const char* kNames[] = {"invoke", "toggle", "select", "expand", "collapse"};
    const std::string call = kNames[static_cast<int>(action)];
    {
      std::lock_guard lock(tree_->mutex_);
      auto found = tree_->nodes_.find(element);
      bool supported = false;
      if (found != tree_->nodes_.end()) {
        const auto& p = found->second.properties;
        switch (action) {
          case ElementAction::Invoke: supported = p.invoke.value_or(false); break;
          case ElementAction::Toggle: supported = p.toggle.value_or(false); break;
          case ElementAction::Select: supported = p.selection_item.value_or(false); break;
          case ElementAction::Expand: case ElementAction::Collapse: supported = p.expand_collapse.value_or(false); break;
        }
      }
      auto node = tree_->acting_node(element, call, supported);
      if (!node) return std::unexpected(node.error());
      auto& p = (*node)->properties;
      switch (action) {
        case ElementAction::Invoke: break;
        case ElementAction::Toggle: p.toggle_state = p.toggle_state.value_or(0) == 0 ? 1 : 0; break;
        case ElementAction::Select: {
          p.selected = true;
          const auto parent = (*node)->parent;
          if (parent != 0) {
            for (auto sibling : tree_->nodes_.at(parent).children) {
              auto& sp = tree_->nodes_.at(sibling).properties;
              if (sibling != element && sp.selection_item.value_or(false)) sp.selected = false;
            }
          }
          // The combo box the option belongs to shows it.
          for (auto up = parent; up != 0; up = tree_->nodes_.at(up).parent) {
            auto& box = tree_->nodes_.at(up).properties;
            if (box.control_type == 50003) {
              box.value = p.name;
              break;
            }
          }
          break;
        }
        case ElementAction::Expand:
          if (p.expand_state == 3) return std::unexpected(CallError{CallFault::Other, "the element is a leaf and cannot open"});
          p.expand_state = 1;
          break;
        case ElementAction::Collapse:
          if (p.expand_state == 3) return std::unexpected(CallError{CallFault::Other, "the element is a leaf and cannot close"});
          p.expand_state = 0;
          break;
      }
    }
    tree_->after_act(element, call);
    return {};
  }

  std::expected<void, CallError> set_focus(std::uint64_t element) override {
    {
      std::lock_guard lock(tree_->mutex_);
      auto found = tree_->nodes_.find(element);
      const bool supported = found != tree_->nodes_.end() && found->second.properties.keyboard_focusable.value_or(false);
      auto node = tree_->acting_node(element, "focus", supported);
      if (!node) return std::unexpected(node.error());
      if (!(*node)->ignores_focus) {
        for (auto& [id, other] : tree_->nodes_) {
          if (other.properties.focused) other.properties.focused = false;
        }
        (*node)->properties.focused = true;
      }
    }
    tree_->after_act(element, "focus");
    return {};
  }

  std::expected<Scrollable, CallError> scrollable(std::uint64_t element) override {
    std::lock_guard lock(tree_->mutex_);
    auto found = tree_->nodes_.find(element);
    if (found == tree_->nodes_.end() || found->second.gone) return std::unexpected(CallError{CallFault::Gone, "element gone"});
    if (!found->second.properties.scroll.value_or(false)) return std::unexpected(not_supported());
    return found->second.scrollable.value_or(Scrollable{false, true});
  }

  std::expected<void, CallError> scroll(std::uint64_t element, ScrollAmount horizontal, ScrollAmount vertical) override {
    {
      std::lock_guard lock(tree_->mutex_);
      auto found = tree_->nodes_.find(element);
      const bool supported = found != tree_->nodes_.end() && found->second.properties.scroll.value_or(false);
      auto node = tree_->acting_node(element, "scroll", supported);
      if (!node) return std::unexpected(node.error());
    }
    tree_->after_act(element, "scroll " + std::to_string(static_cast<int>(horizontal)) + "," +
                                  std::to_string(static_cast<int>(vertical)));
    return {};
  }

  std::expected<void, CallError> scroll_into_view(std::uint64_t element) override {
    {
      std::lock_guard lock(tree_->mutex_);
      auto found = tree_->nodes_.find(element);
      const bool supported = found != tree_->nodes_.end() && found->second.properties.scroll_item.value_or(false);
      auto node = tree_->acting_node(element, "reveal", supported);
      if (!node) return std::unexpected(node.error());
      (*node)->properties.offscreen = false;
    }
    tree_->after_act(element, "reveal");
    return {};
  }

  std::expected<std::string, CallError> value(std::uint64_t element) override {
    std::lock_guard lock(tree_->mutex_);
    auto found = tree_->nodes_.find(element);
    if (found == tree_->nodes_.end() || found->second.gone) return std::unexpected(CallError{CallFault::Gone, "element gone"});
    const auto& p = found->second.properties;
    if (!p.value_pattern.value_or(false)) return std::unexpected(not_supported());
    if (p.is_password.value_or(false)) return std::unexpected(CallError{CallFault::Other, "a password field's value is not read"});
    if (p.value) return *p.value;
    return found->second.text;
  }

  std::expected<void, CallError> set_value(std::uint64_t element, const std::string& value) override {
    {
      std::lock_guard lock(tree_->mutex_);
      auto found = tree_->nodes_.find(element);
      const bool supported = found != tree_->nodes_.end() && found->second.properties.value_pattern.value_or(false);
      auto node = tree_->acting_node(element, "set_value", supported);
      if (!node) return std::unexpected(node.error());
      (*node)->properties.value = value;
      if ((*node)->properties.text_pattern.value_or(false)) {
        (*node)->text = value;
        const auto end = base::text::char_count(value);
        (*node)->selections = {TextRange{end, end}};
      }
    }
    tree_->after_act(element, "set_value");
    return {};
  }

  std::expected<std::string, CallError> text(std::uint64_t element, std::size_t max_chars) override {
    std::lock_guard lock(tree_->mutex_);
    auto node = text_node(element);
    if (!node) return std::unexpected(node.error());
    return std::string(base::text::first_chars((*node)->text, max_chars));
  }

  std::expected<std::size_t, CallError> text_length(std::uint64_t element) override {
    std::lock_guard lock(tree_->mutex_);
    auto node = text_node(element);
    if (!node) return std::unexpected(node.error());
    return base::text::char_count((*node)->text);
  }

  std::expected<std::vector<TextRange>, CallError> text_selections(std::uint64_t element) override {
    std::lock_guard lock(tree_->mutex_);
    auto node = text_node(element);
    if (!node) return std::unexpected(node.error());
    return (*node)->selections;
  }

  std::expected<void, CallError> select_text(std::uint64_t element, TextRange range) override {
    {
      std::lock_guard lock(tree_->mutex_);
      auto found = tree_->nodes_.find(element);
      const bool supported = found != tree_->nodes_.end() && found->second.properties.text_pattern.value_or(false);
      auto node = tree_->acting_node(element, "select_text", supported);
      if (!node) return std::unexpected(node.error());
      const auto length = base::text::char_count((*node)->text);
      if (range.start > range.end || range.end > length) {
        return std::unexpected(CallError{CallFault::Other, "the range lies outside the text"});
      }
      (*node)->selections = {range};
    }
    tree_->after_act(element, "select_text");
    return {};
  }

  std::expected<void, CallError> replace_text(std::uint64_t element, TextRange range, const std::string& text) override {
    {
      std::lock_guard lock(tree_->mutex_);
      auto found = tree_->nodes_.find(element);
      const bool supported = found != tree_->nodes_.end() && found->second.properties.text_pattern.value_or(false) &&
                             found->second.properties.value_pattern.value_or(false);
      auto node = tree_->acting_node(element, "replace_text", supported);
      if (!node) return std::unexpected(node.error());
      auto& current = (*node)->text;
      const auto length = base::text::char_count(current);
      if (range.start > range.end || range.end > length) {
        return std::unexpected(CallError{CallFault::Other, "the range lies outside the text"});
      }
      const auto from = byte_of(current, range.start), to = byte_of(current, range.end);
      current = current.substr(0, from) + text + current.substr(to);
      const auto caret = range.start + base::text::char_count(text);
      (*node)->selections = {TextRange{caret, caret}};
      if (is_text_type((*node)->properties)) (*node)->properties.value = current;
    }
    tree_->after_act(element, "replace_text");
    return {};
  }

 private:
  // Under the tree's lock.
  std::expected<Node*, CallError> text_node(std::uint64_t element) {
    auto found = tree_->nodes_.find(element);
    if (found == tree_->nodes_.end() || found->second.gone) return std::unexpected(CallError{CallFault::Gone, "element gone"});
    if (!found->second.properties.text_pattern.value_or(false)) return std::unexpected(not_supported());
    return &found->second;
  }

  std::shared_ptr<SimulatedTree> tree_;
};

std::expected<SimulatedTree::Node*, CallError> SimulatedTree::acting_node(std::uint64_t element, const std::string& call,
                                                                          bool supported) {
  auto found = nodes_.find(element);
  if (found == nodes_.end() || found->second.gone) return std::unexpected(CallError{CallFault::Gone, "element gone"});
  if (!supported) return std::unexpected(not_supported());
  if (auto refusal = found->second.refusals.find(call); refusal != found->second.refusals.end()) {
    return std::unexpected(CallError{CallFault::Other, refusal->second});
  }
  return &found->second;
}

void SimulatedTree::after_act(std::uint64_t element, std::string call) {
  std::function<void(std::uint64_t, const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    acts_.emplace_back(element, call);
    hook = act_hook_;
  }
  if (hook) hook(element, call);
}

void SimulatedTree::refuse(std::uint64_t element, std::string call, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  auto& refusals = nodes_.at(element).refusals;
  if (text) {
    refusals[std::move(call)] = std::move(*text);
  } else {
    refusals.erase(call);
  }
}

void SimulatedTree::set_text(std::uint64_t element, std::string text, std::vector<TextRange> selections) {
  std::lock_guard lock(mutex_);
  auto& node = nodes_.at(element);
  node.properties.text_pattern = true;
  if (selections.empty()) {
    const auto end = base::text::char_count(text);
    selections.push_back(TextRange{end, end});
  }
  node.text = std::move(text);
  node.selections = std::move(selections);
  if (is_text_type(node.properties) && !node.properties.is_password.value_or(false)) node.properties.value = node.text;
}

void SimulatedTree::set_scrollable(std::uint64_t element, std::optional<Scrollable> axes) {
  std::lock_guard lock(mutex_);
  nodes_.at(element).scrollable = axes;
}

void SimulatedTree::ignore_focus(std::uint64_t element, bool ignore) {
  std::lock_guard lock(mutex_);
  nodes_.at(element).ignores_focus = ignore;
}

void SimulatedTree::vanish(std::uint64_t element) {
  std::lock_guard lock(mutex_);
  nodes_.at(element).gone = true;
}

void SimulatedTree::on_act(std::function<void(std::uint64_t, const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  act_hook_ = std::move(hook);
}

std::string SimulatedTree::text_of(std::uint64_t element) const {
  std::lock_guard lock(mutex_);
  return nodes_.at(element).text;
}

ElementProperties SimulatedTree::properties_of(std::uint64_t element) const {
  std::lock_guard lock(mutex_);
  return nodes_.at(element).properties;
}

std::vector<std::pair<std::uint64_t, std::string>> SimulatedTree::acts() const {
  std::lock_guard lock(mutex_);
  return acts_;
}

std::uint64_t SimulatedTree::add(ElementProperties properties, std::uint64_t parent) {
  std::lock_guard lock(mutex_);
  const auto id = next_++;
  nodes_[id].properties = std::move(properties);
  nodes_[id].parent = parent;
  if (parent != 0) nodes_.at(parent).children.push_back(id);
  return id;
}

void SimulatedTree::set_window_root(WindowHandle window, std::uint64_t element) {
  std::lock_guard lock(mutex_);
  roots_[window] = element;
}

void SimulatedTree::update(std::uint64_t element, const std::function<void(ElementProperties&)>& change) {
  std::lock_guard lock(mutex_);
  change(nodes_.at(element).properties);
}

void SimulatedTree::remove(std::uint64_t element) {
  std::lock_guard lock(mutex_);
  auto& node = nodes_.at(element);
  if (node.parent != 0) std::erase(nodes_.at(node.parent).children, element);
  node.parent = 0;
}

void SimulatedTree::fail_children(std::uint64_t element, std::optional<CallError> error) {
  std::lock_guard lock(mutex_);
  nodes_.at(element).children_error = std::move(error);
}

void SimulatedTree::fail_fetch(std::uint64_t element, std::optional<CallError> error) {
  std::lock_guard lock(mutex_);
  nodes_.at(element).fetch_error = std::move(error);
}

void SimulatedTree::fail_open(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  open_failure_ = std::move(reason);
}

void SimulatedTree::on_call(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

int SimulatedTree::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int SimulatedTree::children_calls(std::uint64_t element) const {
  std::lock_guard lock(mutex_);
  return nodes_.at(element).children_calls;
}

std::chrono::milliseconds SimulatedTree::last_call_time() const {
  std::lock_guard lock(mutex_);
  return last_call_time_;
}

void SimulatedTree::call_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++calls_;
    hook = hook_;
  }
  if (hook) hook();
}

std::expected<std::unique_ptr<AccessibilityReader>, std::string> SimulatedTree::open_reader(
    std::chrono::milliseconds call_time) {
  std::lock_guard lock(mutex_);
  last_call_time_ = call_time;
  if (open_failure_) return std::unexpected(*open_failure_);
  return std::make_unique<Reader>(shared_from_this());
}

}  // namespace platform::desktop
