#pragma once
// The Codex session reader: the one task per Codex runtime that consumes its event channel for
// the runtime's whole life. It attributes each event to the execution the runtime serves at that
// moment, forwards the converted events as `stream.event`, ends each turn at its `result` with
// one terminal frame (`execution.completed` or `execution.failed`, at most once per execution)
// and the after-turn refresh, and at its own end fails a turn left without a result and closes
// the runtime.
//
// Neighbours that other parts of the runner provide come in as hooks; an unset hook's step does
// nothing, except the after-turn refresh, whose default is the runner's (the next queued turn
// started, or the runtime idle or to be retired).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"
#include "app_lib/companion_core/cli_runner/transport_services.hpp"

namespace app_lib::companion_core::cli_runner {
class CliRunner;
}

namespace app_lib::companion_core::cli_runner::codex_transport {

using Value = nlohmann::json;

// What the end of a turn did to its runtime (the runner's after-turn refresh).
using AfterTurnOutcome = cli_runner::AfterTurnOutcome;

struct ReaderHooks {
  std::function<boost::asio::awaitable<AfterTurnOutcome>(std::string key, IdentityGeneration)> after_turn_refresh;
  std::function<boost::asio::awaitable<void>(std::string key, IdentityGeneration)> note_turn_for_idle_maintenance;
  // A context compaction of the thread (turn id when known); called at most once per turn id.
  std::function<boost::asio::awaitable<void>(std::string key, IdentityGeneration, std::optional<std::string> turn_id)>
      send_compaction_report;
  // An idle compaction ended (the failure text when it failed).
  std::function<boost::asio::awaitable<void>(std::string key, IdentityGeneration, std::optional<std::string> failure)>
      finish_idle_compaction;
  // True when the event was a question of the agent (or its cancellation), taken over.
  std::function<boost::asio::awaitable<bool>(const Value& event, std::string key, IdentityGeneration,
                                             std::string execution_id)>
      detect_native_question;
  // True when an armed turn capture took the converted event.
  std::function<boost::asio::awaitable<bool>(std::string key, IdentityGeneration, const Value& event)>
      capture_turn_event;
};

struct ReaderContext {
  std::shared_ptr<CliRunner> runner;
  std::string key;
  std::optional<IdentityGeneration> generation;  // none: read from the entry under `key` at start
  std::string cli_session_id;
  SessionEvents events;
  ReaderHooks hooks;
};

boost::asio::awaitable<void> run_codex_session_reader(ReaderContext context);

// "native_parent_execution_id" of a resumed warm-up's metadata, else the default.
std::string prewarm_resume_parent_id(const Value& metadata, const std::string& default_execution_id);

// Claims the close of the entry (key, generation) when no close is claimed yet.
boost::asio::awaitable<std::optional<CloseTicket>> claim_close(RuntimeRegistry& registry, const std::string& key,
                                                               SessionCloseReason reason, IdentityGeneration generation);

}  // namespace app_lib::companion_core::cli_runner::codex_transport
