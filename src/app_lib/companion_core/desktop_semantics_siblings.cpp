#include "app_lib/companion_core/desktop_semantics_siblings.hpp"

#include <algorithm>

#include "app_lib/companion_core/desktop_semantics_labels.hpp"
#include "app_lib/companion_core/desktop_semantics_shaping.hpp"

namespace app_lib::companion_core::desktop_semantics_siblings {

Omission omit_repeated_siblings(const Links& parents, const std::vector<std::string>& roles, const std::vector<bool>& listed,
                                const std::vector<bool>& named, const std::vector<bool>& stateful) {
  const std::size_t n = parents.size();
  const auto holds_input = desktop_semantics_shaping::entry_field_ancestors(parents, roles, listed, stateful);
  Omission out;
  out.omitted.assign(n, false);
  std::vector<RepeatGroup> groups;
  for (std::size_t i = 0; i < n; ++i) {
    if (!listed[i]) continue;
    const auto parent = parents[i];
    if (parent && out.omitted[*parent]) {
      out.omitted[i] = true;
      continue;
    }
    if (stateful[i] && desktop_semantics_labels::is_form_control_role(roles[i])) continue;
    const bool content = !desktop_semantics_shaping::summarised_by_names(roles[i]);
    if (!content && !named[i]) continue;
    if (!parent) continue;
    if (holds_input[i] && !content) continue;
    auto group = std::ranges::find_if(groups, [&](const RepeatGroup& g) { return g.parent == *parent && g.role == roles[i]; });
    if (group == groups.end()) {
      groups.push_back(RepeatGroup{roles[i], *parent, 1, 1, {}});
      continue;
    }
    ++group->total;
    if (group->shown < kShown) {
      ++group->shown;
    } else {
      out.omitted[i] = true;
      group->omitted.push_back(i);
    }
  }
  for (auto& g : groups) {
    if (g.shown < g.total) out.groups.push_back(std::move(g));
  }
  return out;
}

}  // namespace app_lib::companion_core::desktop_semantics_siblings
