#pragma once
// Selections the runner's periodic background tasks make while they walk the live runtimes
// under the registry's lock: which idle runtimes get a memory checkpoint now, and which native
// sub-agents the keepalive reports to the service.
//
// The registry owns its entries; the sweeps read them through `RuntimeView`, one per entry in
// the registry map's iteration order, filled by the caller while it holds the registry's lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner::background {

using Value = nlohmann::json;
using TimePoint = base::async::Clock::TimePoint;

// Tells one registry entry apart from any other entry held under the same key before or after it.
using IdentityGenerationPair = cli_runner::IdentityGeneration;

// One native sub-agent of a runtime, as its transport lists it.
struct SubagentRecordView {
  std::string_view provider;
  std::string_view native_id;
};

// What the sweeps read of one registry entry.
struct RuntimeView {
  std::string_view key;                     // registry key
  bool idle = false;                        // the turn has ended
  std::size_t queued_turns = 0;             // turns waiting for the runtime
  bool close_claimed = false;               // a close or retirement is under way
  std::string_view execution_id;            // "prewarm-..." for an unused prewarmed runtime
  const Value* metadata = nullptr;          // RuntimeMetadata (reads `_native_subagents_active`)
  IdentityGenerationPair generation;
  TimePoint last_activity{};
  std::span<const SubagentRecordView> subagents;  // in the transport's list order
};

// A runtime selected for an idle checkpoint, copied out of the registry.
struct IdleCheckpointCandidate {
  std::string key;
  IdentityGenerationPair generation;
  TimePoint last_activity{};
  bool operator==(const IdleCheckpointCandidate&) const = default;
};

// How long a runtime must have been idle (strictly longer) before it gets a checkpoint.
inline constexpr std::chrono::seconds kIdleCheckpointAfter{1800};
// Most sub-agent references one keepalive carries.
inline constexpr std::size_t kMaxSubagentRefs = 256;

// True when the runtime's turn has ended, no turn waits, no close is claimed, no native sub-agent
// is at work (`_native_subagents_active` absent or not a positive integer), it is not an unused
// prewarmed runtime and more than 1800 s have passed since its last activity at `now`.
bool is_idle_for_checkpoint(const RuntimeView& entry, TimePoint now);

// The entries that pass is_idle_for_checkpoint, in the given order.
std::vector<IdleCheckpointCandidate> idle_checkpoint_candidates(std::span<const RuntimeView> entries, TimePoint now);

// {"native_id": ..., "provider": ...} for every distinct (provider, native id) pair, runtimes in
// the given order and each runtime's sub-agents in list order; at most 256.
std::vector<Value> native_subagent_refs(std::span<const RuntimeView> entries);

}  // namespace app_lib::companion_core::cli_runner::background
