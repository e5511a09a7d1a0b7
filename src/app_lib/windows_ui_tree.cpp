#include "app_lib/windows_ui_tree.hpp"

#include <algorithm>
#include <limits>

#include "app_lib/windows_desktop_windows.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::windows_ui_tree {

using platform::desktop::AccessibilityReader;
using platform::desktop::CallError;
using platform::desktop::CallFault;
using platform::desktop::ElementProperties;

namespace {

// A text as read, untrimmed; none when it is empty or only white space.
std::optional<std::string> present_text(const std::optional<std::string>& text) {
  if (!text || base::text::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace

std::expected<std::unique_ptr<AccessibilityReader>, std::string> create_automation(platform::desktop::Desktop& desktop,
                                                                                   std::uint32_t call_ms) {
  auto service = desktop.accessibility();
  if (!service) return std::unexpected(std::string("UI Automation is unavailable: no accessibility service is running"));
  auto reader = service->open_reader(std::chrono::milliseconds(std::max<std::uint32_t>(call_ms, 500)));
  if (!reader) return std::unexpected("UI Automation is unavailable: " + reader.error());
  return reader;
}

UiTreeNode element_actions_and_states(const ElementProperties& p, std::optional<std::size_t> parent, std::uint8_t depth,
                                      std::vector<std::size_t> path) {
  UiTreeNode n;
  n.parent = parent;
  n.depth = depth;
  n.path = std::move(path);
  n.control_type = windows_desktop_windows::control_type_name(p.control_type.value_or(50025));
  const std::pair<const std::optional<bool>*, const char*> patterns[] = {
      {&p.invoke, "invoke"}, {&p.toggle, "toggle"},          {&p.value_pattern, "setvalue"},
      {&p.selection_item, "select"}, {&p.scroll, "scroll"},  {&p.scroll_item, "reveal"},
      {&p.expand_collapse, "expand"}};
  for (const auto& [available, word] : patterns) {
    if (available->value_or(false)) n.actions.emplace_back(word);
  }
  n.name = present_text(p.name);
  n.automation_id = present_text(p.automation_id);
  n.class_name = present_text(p.class_name);
  n.help_text = present_text(p.help_text);
  n.is_password = p.is_password.value_or(false);
  const bool text_type = n.control_type == "Edit" || n.control_type == "ComboBox" || n.control_type == "Document";
  if (text_type && !n.is_password && p.value_pattern.value_or(false)) n.value = present_text(p.value);
  n.offscreen = p.offscreen.value_or(false);
  n.enabled = p.enabled;
  n.focused = p.focused;
  if (p.selection_item.value_or(false)) n.selected = p.selected.value_or(false);
  if (p.toggle.value_or(false)) {
    const int s = p.toggle_state.value_or(0);
    n.toggle_state = s == 1 ? "on" : s == 2 ? "indeterminate" : "off";
  }
  if (p.expand_collapse.value_or(false)) {
    const int s = p.expand_state.value_or(0);
    n.expand_state = s == 1 ? "expanded" : s == 2 ? "partial" : s == 3 ? "leaf" : "collapsed";
  }
  if (p.bounds) {
    const double w = p.bounds->right - p.bounds->left, h = p.bounds->bottom - p.bounds->top;
    if (w > 0 && h > 0) n.bounds = NodeBounds{p.bounds->left, p.bounds->top, w, h};
  }
  return n;
}

std::string problem_text(std::string_view area, const CallError& error) {
  std::string word = error.fault == CallFault::Timeout ? "no answer in time (UIA_E_TIMEOUT)"
                     : error.fault == CallFault::Gone  ? "element gone (UIA_E_ELEMENTNOTAVAILABLE)"
                                                       : "unreadable";
  return std::string(area) + ": " + word;
}

char32_t clean_char(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) ? U' ' : c; }

namespace {

struct Entry {
  std::optional<std::size_t> parent;
  std::uint64_t element = 0;
  ElementProperties properties;
  std::uint8_t depth = 0;
  std::vector<std::size_t> path;
  bool deferred = false;
};

bool is_item(const std::string& type) { return type == "ListItem" || type == "DataItem" || type == "TreeItem"; }

}  // namespace

std::expected<UiTreeRead, std::string> read_tree(platform::desktop::Desktop& desktop, platform::desktop::WindowHandle window,
                                                 ReadLimits limits, const StopDescending& stop_descending,
                                                 bool keep_offscreen_items) {
  const auto started = desktop.now();
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(desktop.now() - started).count());
  };
  auto reader = create_automation(
      desktop, static_cast<std::uint32_t>(std::min<std::uint64_t>(limits.timeout_ms, std::numeric_limits<std::uint32_t>::max())));
  if (!reader) return std::unexpected(reader.error());
  auto root = (*reader)->window_element(window);
  if (!root) return std::unexpected("this window is not available to UI Automation: " + root.error().text);

  UiTreeRead read;
  std::vector<Entry> stack;
  stack.push_back(Entry{std::nullopt, root->ref, std::move(root->properties), 0, {}, false});
  std::vector<Entry> deferred;
  bool draining = false;
  std::size_t drained = 0;
  auto count_problem = [&](std::string_view area, const CallError& error) { ++read.read_errors[problem_text(area, error)]; };

  while (true) {
    Entry entry;
    if (!stack.empty()) {
      entry = std::move(stack.back());
      stack.pop_back();
    } else {
      if (!draining) {
        draining = true;
        std::ranges::stable_sort(deferred, [](const Entry& a, const Entry& b) {
          return std::ranges::lexicographical_compare(a.path, b.path);
        });
      }
      if (drained == deferred.size()) break;
      entry = std::move(deferred[drained++]);
      entry.deferred = true;
    }
    if (elapsed_ms() >= limits.timeout_ms) {
      read.time_limited = true;
      stack.push_back(std::move(entry));
      break;
    }
    if (read.nodes.size() >= limits.max_nodes) {
      read.node_limited = true;
      stack.push_back(std::move(entry));
      break;
    }
    UiTreeNode node = element_actions_and_states(entry.properties, entry.parent, entry.depth, entry.path);
    node.deferred = entry.deferred;
    if (!keep_offscreen_items && node.offscreen && is_item(node.control_type)) {
      if (node.parent) {
        auto& parent = read.nodes[*node.parent];
        ++parent.unread_children;
        parent.children_truncated = true;
        ++read.skipped_offscreen_items;
      }
      continue;
    }
    if (entry.depth != 0 && node.offscreen && !draining) {
      deferred.push_back(std::move(entry));
      continue;
    }
    const std::size_t index = read.nodes.size();
    read.nodes.push_back(std::move(node));
    if (stop_descending && stop_descending(read.nodes[index])) continue;
    if (elapsed_ms() >= limits.timeout_ms) {
      read.nodes[index].children_truncated = true;
      read.time_limited = true;
      break;
    }
    auto children = (*reader)->children(entry.element);
    if (!children) {
      read.nodes[index].children_truncated = true;
      count_problem("children", children.error());
      continue;
    }
    read.nodes[index].child_count = children->size();
    if (entry.depth >= limits.max_depth) {
      if (!children->empty()) {
        read.nodes[index].children_truncated = true;
        read.depth_limited = true;
      }
      continue;
    }
    std::vector<Entry> fresh;
    for (std::size_t i = 0; i < children->size(); ++i) {
      auto& child = (*children)[i];
      if (!child) {
        read.nodes[index].children_truncated = true;
        count_problem("child", child.error());
        continue;
      }
      auto path = entry.path;
      path.push_back(i);
      fresh.push_back(Entry{index, child->ref, std::move(child->properties), static_cast<std::uint8_t>(entry.depth + 1),
                            std::move(path), false});
    }
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) stack.push_back(std::move(*it));
  }

  const bool remaining = !stack.empty() || drained < deferred.size();
  if (remaining && read.nodes.size() >= limits.max_nodes) read.node_limited = true;
  auto mark_unread = [&](const Entry& e) {
    if (!e.parent || *e.parent >= read.nodes.size()) return;
    ++read.nodes[*e.parent].unread_children;
    read.nodes[*e.parent].children_truncated = true;
  };
  for (const auto& e : stack) mark_unread(e);
  for (std::size_t i = drained; i < deferred.size(); ++i) mark_unread(deferred[i]);
  return read;
}

}  // namespace app_lib::windows_ui_tree
