#pragma once
// Shaping a walk's element list so an agent reads content, not layout: wrappers that repeat the
// box of their only kept content are dropped, elements containing an entry field are marked, the
// first element of each off-screen subtree is marked, repeated siblings that are not listed are
// summarised by names or first words, and the list is compacted with parents renumbered. Every
// pass works on per-node lists of the node count's length.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/desktop_semantics_uia.hpp"

namespace app_lib::companion_core::desktop_semantics_shaping {

using Links = std::vector<std::optional<std::size_t>>;

struct UnwrapBox {
  bool has_bounds = false;
  double x = 0, y = 0, width = 0, height = 0;
  bool has_name = false;
  bool on_screen = false;
  bool secret = false;
  bool text_input = false;
  std::uint8_t action_bits = 0;  // invoke 1, toggle 2, select 4, expand 8, setvalue 16, scroll 32
};
std::uint8_t action_bits(const std::vector<std::string>& actions);

// Clears the keep flag of wrappers (or wrapped nodes) that repeat one box, in rounds until a
// round removes nothing. `parents`: each node's nearest kept ancestor before the pass.
void unwrap_same_boxes(const std::vector<UnwrapBox>& boxes, std::vector<bool>& keep, const Links& parents,
                       const std::vector<bool>& state_carrier);
std::vector<bool> entry_field_ancestors(const Links& parents, const std::vector<std::string>& roles,
                                        const std::vector<bool>& keep, const std::vector<bool>& operable);
std::vector<bool> subtree_starts(const std::vector<bool>& flags, const Links& parents, std::size_t begin, std::size_t end);
std::vector<std::vector<std::size_t>> children_by_parent(const Links& parents, std::size_t count);
bool summarised_by_names(std::string_view role);

struct RepeatGroup {
  std::string role;
  std::size_t parent = 0;
  std::uint64_t shown = 0, total = 0;
  std::vector<std::size_t> omitted;
};
struct DisplayTexts {
  std::vector<std::optional<std::string>> titles, labels;
};
std::vector<std::string> omitted_names(const RepeatGroup& group, const DisplayTexts& texts);
std::vector<std::string> omitted_first_words(const RepeatGroup& group, const std::vector<std::vector<std::size_t>>& children,
                                             const DisplayTexts& texts);
// The text, or its first n characters and "…".
std::string clip_chars(std::string_view text, std::size_t n);
// Drops elements that are not kept, renumbering parents; the companion records move once to the
// new list's end in element order, and `order` becomes the identity.
template <class Companion>
void compact_elements(std::vector<desktop_semantics_uia::SemanticElement>& elements, std::vector<Companion>& companions,
                      std::vector<std::uint64_t>& order, const std::vector<bool>& keep);

}  // namespace app_lib::companion_core::desktop_semantics_shaping

#include "app_lib/companion_core/desktop_semantics_shaping_compact.hpp"
