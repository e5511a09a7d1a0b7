#pragma once
// Which read elements a snapshot lists, and each element's nearest listed ancestor (the parent an
// agent sees). Pure functions; any thread.
#include <cstddef>
#include <optional>
#include <vector>

#include "app_lib/windows_ui_tree.hpp"

namespace app_lib::companion_core::desktop_semantics_uia_describe {

using Links = std::vector<std::optional<std::size_t>>;

// The window itself, a named, password or described element, and one that is disabled, focused,
// selected or carries a toggle or expand state; a plain element only when it offers an action
// other than revealing.
bool is_listed(const windows_ui_tree::UiTreeNode& node);
// Per row, the index of its nearest ancestor whose flag is set (parents come before children).
Links nearest_listed_ancestors(const std::vector<windows_ui_tree::UiTreeNode>& rows, const std::vector<bool>& listed);

}  // namespace app_lib::companion_core::desktop_semantics_uia_describe
