#pragma once
// The element that answers for the chain of elements under a point: the element itself, or, for
// an unnamed or label-like element that cannot be pressed or edited, the nearest editable
// ancestor or (among the four nearest) actionable one. element_at_point answers with it, and the
// hit test of a rendered click compares it with the element the step expects.
#include <span>

#include "app_lib/companion_core/desktop_element_at_point_chain.hpp"

namespace app_lib::companion_core::desktop_actions {

using desktop_element_at_point_chain::ChainTarget;
using desktop_element_at_point_chain::PointChainEntry;

// The label, role and editable flag of the chain's target; all absent for an empty chain.
ChainTarget pick_lookup_match(std::span<const PointChainEntry> chain);
// The chosen target has no label and is not editable: worth climbing further up.
bool lookup_match_is_bare(std::span<const PointChainEntry> chain);

}  // namespace app_lib::companion_core::desktop_actions
