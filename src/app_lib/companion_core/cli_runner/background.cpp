#include "app_lib/companion_core/cli_runner/background.hpp"

#include <set>
#include <utility>

namespace app_lib::companion_core::cli_runner::background {

namespace {

bool native_subagents_active(const Value* metadata) {
  if (metadata == nullptr || !metadata->is_object()) return false;
  auto it = metadata->find("_native_subagents_active");
  if (it == metadata->end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 0;
  if (it->is_number_integer()) return it->get<std::int64_t>() > 0;
  return false;  // a float, a boolean or any other type counts as none at work
}

}  // namespace

bool is_idle_for_checkpoint(const RuntimeView& entry, TimePoint now) {
  return entry.idle && entry.queued_turns == 0 && !entry.close_claimed && !native_subagents_active(entry.metadata) &&
         !entry.execution_id.starts_with("prewarm-") && now - entry.last_activity > kIdleCheckpointAfter;
}

std::vector<IdleCheckpointCandidate> idle_checkpoint_candidates(std::span<const RuntimeView> entries, TimePoint now) {
  std::vector<IdleCheckpointCandidate> candidates;
  for (const auto& entry : entries) {
    if (is_idle_for_checkpoint(entry, now))
      candidates.push_back({std::string(entry.key), entry.generation, entry.last_activity});
  }
  return candidates;
}

std::vector<Value> native_subagent_refs(std::span<const RuntimeView> entries) {
  std::vector<Value> refs;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& entry : entries) {
    for (const auto& record : entry.subagents) {
      if (refs.size() >= kMaxSubagentRefs) return refs;
      if (!seen.emplace(record.provider, record.native_id).second) continue;
      refs.push_back(Value{{"provider", record.provider}, {"native_id", record.native_id}});
    }
  }
  return refs;
}

}  // namespace app_lib::companion_core::cli_runner::background
