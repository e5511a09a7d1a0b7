#include "platform/desktop/simulated_tree.hpp"

#include <algorithm>

namespace platform::desktop {

class SimulatedTree::Reader final : public AccessibilityReader {
 public:
  explicit Reader(std::shared_ptr<SimulatedTree> tree) : tree_(std::move(tree)) {}

  std::expected<FetchedElement, CallError> window_element(WindowHandle window) override {
    tree_->call_hook();
    std::lock_guard lock(tree_->mutex_);
    auto root = tree_->roots_.find(window);
    if (root == tree_->roots_.end()) return std::unexpected(CallError{CallFault::Other, "no such window"});
    auto node = tree_->nodes_.find(root->second);
    if (node == tree_->nodes_.end()) return std::unexpected(CallError{CallFault::Gone, "element gone"});
    return FetchedElement{root->second, node->second.properties};
  }

  std::expected<std::vector<std::expected<FetchedElement, CallError>>, CallError> children(std::uint64_t element) override {
    tree_->call_hook();
    std::lock_guard lock(tree_->mutex_);
    auto node = tree_->nodes_.find(element);
    if (node == tree_->nodes_.end()) return std::unexpected(CallError{CallFault::Gone, "element gone"});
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

 private:
  std::shared_ptr<SimulatedTree> tree_;
};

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
