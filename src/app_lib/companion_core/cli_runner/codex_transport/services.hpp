#pragma once
// The Codex members of the execution start's transport table.
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session_reader.hpp"
#include "app_lib/companion_core/cli_runner/transport_services.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport {

struct TransportOptions {
  base::async::Clock* clock = nullptr;  // null: the real clock
  Durations durations;
  ReaderHooks hooks;
};

// Sets start_codex_thread, set_transcript_path, deliver_codex_turn_start and
// run_codex_session_reader.
void fill_transport_services(TransportServices& services, TransportOptions options = {});

}  // namespace app_lib::companion_core::cli_runner::codex_transport
