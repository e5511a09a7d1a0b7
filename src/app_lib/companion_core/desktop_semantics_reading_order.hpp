#pragma once
// Rearranges a snapshot's elements so they read like the screen: every element after its parent,
// the children of one parent row by row from top to bottom and left to right within a row,
// children without usable bounds after their placed siblings, subtrees marked off screen after
// everything on screen; parent references are rewritten to the new positions. Roots keep their
// order. A pure operation on the caller's lists.
#include <cstdint>
#include <vector>

#include "app_lib/companion_core/desktop_semantics_uia.hpp"

namespace app_lib::companion_core::desktop_semantics_reading_order {

// `order` holds one entry per element (the position of its companion record) and moves with it.
// Lists of fewer than two elements, or of different lengths, are left as they are.
void order_elements(std::vector<desktop_semantics_uia::SemanticElement>& elements, std::vector<std::uint64_t>& order);

}  // namespace app_lib::companion_core::desktop_semantics_reading_order
