#include "app_lib/companion_core/cli_runner/native_worker_snapshot.hpp"

#include <mutex>

#include "app_lib/companion_core/cli_runner/claude_tool_use_owners.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_children.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/subagents.hpp"

namespace app_lib::companion_core::cli_runner::native_liveness {

namespace {

// The running child sessions whose parent and execution the tree recorded; a child the session
// reader never forwarded has no execution yet and is left out.
std::vector<WorkerRecord> opencode_workers(const server_transport::OpenCodeNativeHandle& handle) {
  std::vector<WorkerRecord> out;
  if (!handle.core() || !handle.core()->tree) return out;
  auto& tree = *handle.core()->tree;
  std::lock_guard lock(tree.mutex);
  for (const auto& [child, state] : tree.child_states) {
    if (state.status != "running") continue;
    auto parent = tree.child_parents.find(child);
    auto execution = tree.child_parent_executions.find(child);
    if (parent == tree.child_parents.end() || execution == tree.child_parent_executions.end()) continue;
    out.push_back({child, parent->second, execution->second, state.run_id, std::nullopt, "opencode",
                   "provider_message"});
  }
  return out;
}

std::vector<WorkerRecord> codex_workers(const codex_transport::CodexTransport& transport) {
  std::vector<WorkerRecord> out;
  const auto& shared = transport.shared();
  if (!shared || !shared->native_children) return out;
  for (auto& child : codex_transport::native_children::snapshot_children(*shared->native_children)) {
    out.push_back({std::move(child.native_id), std::move(child.parent_native_id), std::move(child.identity),
                   std::move(child.turn_id), std::move(child.tool_use_id), std::move(child.provider),
                   std::move(child.run_identity_source)});
  }
  return out;
}

}  // namespace

std::vector<WorkerRecord> transport_workers(const RuntimeTransport* transport) {
  if (!transport) return {};
  switch (transport->kind()) {
    case TransportKind::ClaudeStream:
      return {};
    case TransportKind::OpenCodeServer:
      if (auto* handle = dynamic_cast<const server_transport::OpenCodeNativeHandle*>(transport))
        return opencode_workers(*handle);
      return {};
    case TransportKind::CodexAppServer:
      if (auto* codex = dynamic_cast<const codex_transport::CodexTransport*>(transport)) return codex_workers(*codex);
      return {};
  }
  return {};
}

std::vector<WorkerRecord> claude_workers_of_entry(const IdentityGeneration& runtime) {
  return active_native_workers::list(runtime);
}

std::vector<WorkerRecord> snapshot_runtime_workers(const IdentityGeneration& runtime,
                                                   const RuntimeTransport* transport) {
  auto out = transport_workers(transport);
  for (auto& record : claude_workers_of_entry(runtime)) out.push_back(std::move(record));
  return out;
}

}  // namespace app_lib::companion_core::cli_runner::native_liveness
