#include "app_lib/companion_core/desktop_actions/lookup_match.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace {
constexpr std::size_t kActionableReach = 4;  // ancestors that count as actionable targets
}

ChainTarget pick_lookup_match(std::span<const PointChainEntry> chain) {
  if (chain.empty()) return ChainTarget{};
  const PointChainEntry& first = chain.front();
  const ChainTarget itself{first.name, first.control_type, first.editable};
  const bool climb = !first.actionable && !first.editable && (!first.name || first.label_like) && chain.size() >= 2;
  if (!climb) return itself;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const PointChainEntry& entry = chain[i];
    if (entry.editable) return ChainTarget{entry.name, entry.control_type, true};
    if (i <= kActionableReach && entry.actionable) {
      return ChainTarget{entry.name ? entry.name : first.name, entry.control_type, false};
    }
  }
  return itself;
}

bool lookup_match_is_bare(std::span<const PointChainEntry> chain) {
  const ChainTarget target = pick_lookup_match(chain);
  return !target.name && !target.editable;
}

}  // namespace app_lib::companion_core::desktop_actions
