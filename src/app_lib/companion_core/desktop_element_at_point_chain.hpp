#pragma once
// The element that answers for the chain of elements under a point: the element itself, or, for
// an unnamed or label-like element that cannot be pressed or edited, the nearest editable
// ancestor or (among the four nearest) actionable one.
#include <optional>
#include <span>
#include <string>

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

ChainTarget pick_chain_target(std::span<const PointChainEntry> chain);
// The chosen target has no name and is not editable: worth climbing further up.
bool chain_lacks_target(std::span<const PointChainEntry> chain);

}  // namespace app_lib::companion_core::desktop_element_at_point_chain
