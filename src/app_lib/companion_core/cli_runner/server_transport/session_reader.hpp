#pragma once
// The OpenCode session reader: the one receiver of a runtime's session event channel. It turns
// the transport's session events into `stream.event` frames, closes each turn with
// `execution.completed` or `execution.failed`, forwards native sub-agent events under the
// execution they belong to, and when the channel ends fails a turn that never returned and closes
// the runtime.
//
// Threading: one task per runtime; it takes the registry lock only for short reads and writes
// (never across a send), and the child tree's lock inside it (registry, then tree).
#include <memory>

#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"

namespace app_lib::companion_core::cli_runner::server_transport {

Task<void> run_server_session_reader(ReaderStart start, SessionEvents events,
                                     std::shared_ptr<RuntimeTransport> session, ReaderHooks hooks = {});

}  // namespace app_lib::companion_core::cli_runner::server_transport
