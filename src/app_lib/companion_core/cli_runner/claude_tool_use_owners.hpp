#pragma once
// Two process-wide tables that charge MCP tool calls to Claude Code's sub-agents:
// ClaudeToolUseOwners (per runtime, the owner - the parent tool use, if any - of each recent tool
// use id) and ActiveNativeWorkers (per runtime, its running sub-agents). Both are keyed by the
// runtime's identity generation, so a later runtime under the same storage key never mixes in.
// One change signal serves both; it is raised after the table's lock is released.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/claude_native_history.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace base::async {
class Event;
}

namespace app_lib::companion_core::cli_runner {

using RuntimeKey = std::pair<std::uint64_t, std::uint64_t>;
inline RuntimeKey runtime_key_of(const IdentityGeneration& g) { return {g.entry_id, g.generation}; }

// The change signal of the native worker tables: a version that grows with every change.
class NativeWorkerSignal {
 public:
  std::uint64_t version() const;
  void raise();
  // Completes once the version differs from `seen`.
  boost::asio::awaitable<void> changed_since(std::uint64_t seen);

 private:
  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;
  std::shared_ptr<base::async::Event> event_;
};
NativeWorkerSignal& native_worker_signal();

namespace claude_tool_use_owners {

inline constexpr std::size_t kMaxToolUses = 512;

void open_runtime(const IdentityGeneration& runtime);
void record_tool_uses(const IdentityGeneration& runtime, const nlohmann::json& line);
void close_runtime(const IdentityGeneration& runtime);
// Whether the runtime's entry knows the id; its owner (none for a main-agent tool use).
std::optional<std::optional<std::string>> owner_of(const IdentityGeneration& runtime, const std::string& tool_use_id);

// Who made a tool use of a runtime: the runtime is not tracked, the main agent made it, it is
// not known yet (the tool use, or its sub-agent's published record), or that sub-agent.
enum class OwnerKind { Untracked, MainAgent, Pending, Worker };
struct OwnerAnswer {
  OwnerKind kind = OwnerKind::Untracked;
  std::optional<claude_native_history::StoppedWorkerRecord> worker;
};
// The table's lock is released before the published sub-agent records are read.
OwnerAnswer owner_snapshot(const IdentityGeneration& runtime, const std::string& tool_use_id);

}  // namespace claude_tool_use_owners

namespace active_native_workers {
// A copy of the runtime's list (empty when none).
std::vector<claude_native_history::StoppedWorkerRecord> list(const IdentityGeneration& runtime);
// Stores the list, or removes the key for an empty list.
void store(const IdentityGeneration& runtime, std::vector<claude_native_history::StoppedWorkerRecord> records);
void remove(const IdentityGeneration& runtime);
}  // namespace active_native_workers

}  // namespace app_lib::companion_core::cli_runner
