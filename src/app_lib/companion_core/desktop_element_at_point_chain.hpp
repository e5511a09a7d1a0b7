#pragma once
// The elements under a point as they are read: each one's role, label and whether it can be
// pressed, is label-like or takes typed text; the labels near a bare element. (Which of the chain
// answers for it: desktop_actions/lookup_match.hpp.)
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/accessibility_tree.hpp"

namespace app_lib::companion_core::desktop_element_at_point_chain {

// One element of the chain: the element at the point first, then its ancestors, nearest first.
struct PointChainEntry {
  std::optional<std::string> control_type;
  std::optional<std::string> name;
  bool actionable = false;
  bool label_like = false;
  bool editable = false;
};

struct ChainTarget {
  std::optional<std::string> name;
  std::optional<std::string> control_type;
  bool editable = false;
  bool operator==(const ChainTarget&) const = default;
};

// An element under a point as agents are told of it.
using PointElement = PointChainEntry;

// Trimmed; none when empty; more than 80 characters become the first 80 and "…".
std::optional<std::string> short_label(std::optional<std::string_view> text);
// Role (the control type's name), label, and whether it can be pressed, is text-like (Image,
// Text) or takes typed text.
PointElement describe_element(const platform::desktop::ElementProperties& properties);
// The first list, then the sibling labels, present ones in order, without repeats.
std::vector<std::string> merge_labels(const std::vector<std::optional<std::string>>& first,
                                      const std::vector<std::optional<std::string>>& siblings);

}  // namespace app_lib::companion_core::desktop_element_at_point_chain
