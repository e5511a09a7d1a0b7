#pragma once
// Which native workers (the agent program's own sub-agents) of a runtime are alive right now, as
// records the service can be told about: OpenCode child sessions that are running, Codex child
// threads that are live, and the Claude Code sub-agents the stream reader keeps per runtime.
//
// Two views:
//   - the transport view (what the runtime's transport knows): taken by a close, which reports
//     each of them ended. Claude Code's transport knows none: its own reader reports its workers
//     when the agent's output ends.
//   - the runtime view: the transport view followed by the Claude Code workers recorded for the
//     runtime; read by the keepalive.
//
// Threading: callable from any thread. Each source is copied under its own lock (the OpenCode
// child tree, the Codex children and identity tables, the Claude worker table), one at a time and
// only for the copy. None of them is ever waited for while another is held; the callers may hold
// the registry lock (it comes first in the lock order) but need not.
#include <vector>

#include "app_lib/companion_core/cli_runner/claude_native_history.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner::native_liveness {

using WorkerRecord = claude_native_history::StoppedWorkerRecord;

// The live workers the transport knows, in its tables' order; empty without a transport.
std::vector<WorkerRecord> transport_workers(const RuntimeTransport* transport);

// A copy of the Claude Code workers recorded for the runtime (empty when none).
std::vector<WorkerRecord> claude_workers_of_entry(const IdentityGeneration& runtime);

// transport_workers followed by claude_workers_of_entry.
std::vector<WorkerRecord> snapshot_runtime_workers(const IdentityGeneration& runtime,
                                                   const RuntimeTransport* transport);

}  // namespace app_lib::companion_core::cli_runner::native_liveness
