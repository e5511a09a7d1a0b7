#pragma once
// The program's reading client of other applications' accessibility trees: a bounded reader (each
// call limited in time) and the walk of one window's tree into a flat list of node records within
// budgets of nodes, depth and time. One fetch per element brings its children with all their
// properties. Elements that vanish or stop answering during the walk are counted as problems,
// never fatal; off-screen subtrees are read after everything on screen.
//
// Threads: read_tree blocks its caller (a blocking worker) and shares nothing between walks.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/accessibility_tree.hpp"

namespace app_lib::windows_ui_tree {

struct ReadLimits {
  std::uint64_t max_nodes = 0;
  std::uint64_t timeout_ms = 0;
  std::uint8_t max_depth = 0;
  friend bool operator==(const ReadLimits&, const ReadLimits&) = default;
};

struct NodeBounds {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const NodeBounds&, const NodeBounds&) = default;
};

struct UiTreeNode {
  std::optional<std::size_t> parent;
  std::uint8_t depth = 0;
  std::vector<std::size_t> path;
  std::string control_type;
  std::vector<std::string> actions;  // invoke, toggle, setvalue, select, scroll, reveal, expand
  std::optional<std::string> name, automation_id, class_name, help_text, value;
  bool offscreen = false;
  bool is_password = false;
  std::optional<bool> enabled, focused, selected;
  std::optional<std::string> toggle_state;  // on, off, indeterminate
  std::optional<std::string> expand_state;  // expanded, collapsed, partial, leaf
  std::optional<NodeBounds> bounds;
  std::optional<std::size_t> child_count;
  std::size_t unread_children = 0;
  bool children_truncated = false;
  bool deferred = false;
};

struct UiTreeRead {
  std::vector<UiTreeNode> nodes;
  std::map<std::string, std::uint64_t> read_errors;
  std::uint64_t skipped_offscreen_items = 0;
  bool depth_limited = false;
  bool node_limited = false;
  bool time_limited = false;
};

// A reader whose calls are bounded by `call_ms` (at least 500); "UI Automation is unavailable: "
// and the reason when there is no accessibility service.
std::expected<std::unique_ptr<platform::desktop::AccessibilityReader>, std::string> create_automation(
    platform::desktop::Desktop& desktop, std::uint32_t call_ms);

// One node from an element's properties, with the walk's parent, depth and path.
UiTreeNode element_actions_and_states(const platform::desktop::ElementProperties& p, std::optional<std::size_t> parent,
                                      std::uint8_t depth, std::vector<std::size_t> path);

// The problem text of a failed call: the area word, ": ", and the fault's word.
std::string problem_text(std::string_view area, const platform::desktop::CallError& error);

using StopDescending = std::function<bool(const UiTreeNode&)>;
std::expected<UiTreeRead, std::string> read_tree(platform::desktop::Desktop& desktop, platform::desktop::WindowHandle window,
                                                 ReadLimits limits, const StopDescending& stop_descending,
                                                 bool keep_offscreen_items);

// Control characters (below U+0020 and U+007F..U+009F) become a space.
char32_t clean_char(char32_t c);

}  // namespace app_lib::windows_ui_tree
