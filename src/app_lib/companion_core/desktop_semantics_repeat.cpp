#include "app_lib/companion_core/desktop_semantics_repeat.hpp"

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_semantics_tree_read.hpp"

namespace app_lib::companion_core::desktop_semantics_repeat {

std::expected<std::optional<base::json::Value>, std::string> unchanged_answer(
    const desktop_semantic_registry::AdmissionOutcome& admission, bool lookup_read, bool allow_unchanged,
    desktop_semantics_uia::SemanticSnapshot& snapshot, const std::vector<std::uint64_t>& mapping) {
  if (!admission.refreshed) return std::optional<base::json::Value>();
  const auto& kept = *admission.refreshed;
  if (!lookup_read && allow_unchanged && kept.unchanged_count == 1) {
    auto answer = snapshot;
    answer.snapshot_id = kept.snapshot_id;
    return std::optional<base::json::Value>(desktop_semantics_tree_read::unchanged_answer(answer));
  }
  if (mapping.size() != snapshot.elements.size()) return std::unexpected(std::string(kKeptMismatch));
  for (auto position : mapping) {
    if (position >= kept.element_ids.size()) return std::unexpected(std::string(kKeptMismatch));
  }
  for (std::size_t i = 0; i < mapping.size(); ++i) snapshot.elements[i].id = kept.element_ids[mapping[i]];
  snapshot.snapshot_id = kept.snapshot_id;
  return std::optional<base::json::Value>();
}

}  // namespace app_lib::companion_core::desktop_semantics_repeat
