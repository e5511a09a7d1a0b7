#include "app_lib/companion_core/desktop_semantics_uia_describe.hpp"

#include "app_lib/companion_core/desktop_semantics_shaping.hpp"
#include "app_lib/companion_core/desktop_semantics_uia.hpp"

namespace app_lib::companion_core::desktop_semantics_uia_describe {

bool is_listed(const windows_ui_tree::UiTreeNode& n) {
  if (n.depth == 0 || n.name || n.is_password) return true;
  if (n.help_text && desktop_semantics_uia::clip_text(*n.help_text, 240)) return true;
  const bool plain = n.enabled != false && n.focused != true && n.selected != true && !n.toggle_state && !n.expand_state;
  if (plain) return desktop_semantics_shaping::action_bits(n.actions) != 0;
  return true;
}

Links nearest_listed_ancestors(const std::vector<windows_ui_tree::UiTreeNode>& rows, const std::vector<bool>& listed) {
  Links out(rows.size());
  for (std::size_t i = 0; i < rows.size() && i < listed.size(); ++i) {
    const auto p = rows[i].parent;
    if (!p || *p >= i) continue;
    out[i] = listed[*p] ? p : out[*p];
  }
  return out;
}

}  // namespace app_lib::companion_core::desktop_semantics_uia_describe
