#pragma once
// Moving a live runtime over to another execution: when the agent starts a turn by itself
// (bind_native_turn) and when a queued follow-up becomes the runtime's next turn
// (activate_queued_turn_identity). Both run under the registry lock and change nothing on
// failure. Also the runtime metadata rebuilt for the new execution.
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner {

inline constexpr std::string_view kTurnStateTarget = "app_lib::companion_core::cli_runner::runtime_registry::turn_state";
inline constexpr std::string_view kRuntimeChangedBeforeActivation = "runtime changed before queued turn activation";

// Copy without bulky keys: image payloads of `images` elements and the top-level `message`.
Value strip_bulky_metadata(const Value& value);
// The previous metadata with the data's keys merged in (the data wins); sub-agent bookkeeping and
// the compaction count survive; warm-up markers go for an ordinary execution.
Value build_runtime_metadata(const Value& previous, const Value& data);

// Binds the runtime's execution identity record (its storage folder) to new execution data; the
// error text refuses the move. Unset: the runtime keeps no identity record to bind.
using ExecutionIdentityBinder = std::function<std::expected<void, std::string>(RuntimeEntry& entry, const Value& data)>;

namespace runtime_registry {
// Under the lock: checks that `data` keeps the runtime's storage identity and session, binds the
// identity record, and re-indexes the runtime session id.
std::expected<void, std::string> bind_runtime_identity(RegistryTable& table, const std::string& key, const Value& data,
                                                       const ExecutionIdentityBinder& binder);
}  // namespace runtime_registry

namespace runtime_registry::turn_state {
// Under the lock: true when the runtime now belongs to `next_execution`.
bool bind_native_turn(RegistryTable& table, const std::string& key, IdentityGeneration expected,
                      const std::string& current_execution, const std::string& next_execution,
                      const ExecutionIdentityBinder& binder = {}, TimePoint now = {});
}  // namespace runtime_registry::turn_state

// Under the lock: binds the queued turn's execution to the runtime (identity, metadata, execution
// id); the previous execution id leaves the claimed set.
std::expected<void, std::string> activate_queued_turn_identity(RegistryTable& table, const std::string& key,
                                                              IdentityGeneration expected, const QueuedTurn& turn,
                                                              TimePoint now, const ExecutionIdentityBinder& binder = {});

}  // namespace app_lib::companion_core::cli_runner
