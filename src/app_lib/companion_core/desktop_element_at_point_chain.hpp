#pragma once
// The element that answers for the chain of elements under a point: the element itself, or, for
// an unnamed or label-like element that cannot be pressed or edited, the nearest editable
// ancestor or (among the four nearest) actionable one.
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

ChainTarget pick_chain_target(std::span<const PointChainEntry> chain);
// The chosen target has no name and is not editable: worth climbing further up.
bool chain_lacks_target(std::span<const PointChainEntry> chain);

// Trimmed; none when empty; more than 80 characters become the first 80 and "…".
std::optional<std::string> short_label(std::optional<std::string_view> text);
// Role (the control type's name), label, and whether it can be pressed, is text-like (Image,
// Text) or takes typed text.
PointElement describe_element(const platform::desktop::ElementProperties& properties);
// The first list, then the sibling labels, present ones in order, without repeats.
std::vector<std::string> merge_labels(const std::vector<std::optional<std::string>>& first,
                                      const std::vector<std::optional<std::string>>& siblings);

}  // namespace app_lib::companion_core::desktop_element_at_point_chain
