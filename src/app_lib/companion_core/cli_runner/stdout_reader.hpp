#pragma once
// The Claude stream reader: the one task per Claude Code runtime that reads everything the child
// writes to its standard output, for as long as the runtime lives. Every line refreshes the
// runtime's registry entry and its bookkeeping and reaches the service as `stream.event` (or a
// form derived from it); a `result` line closes the turn with `execution.completed` or
// `execution.failed` and drains the queued follow-ups; the end of the output reports what the
// runtime left behind and closes it. Lines are handled strictly one after another: the next line
// is read only when every frame of the previous one has been handed to the sender.
//
// Neighbours that other parts of the runner provide (idle maintenance, compaction reports,
// questions of the agent, turn capture, sub-agent tracking) come in as hooks; an unset hook's step
// does nothing.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/claude_native_history.hpp"
#include "app_lib/companion_core/cli_runner/claude_subagents.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader_lines.hpp"
#include "app_lib/companion_core/cli_runner/subagent_stream_state.hpp"

namespace app_lib::companion_core::cli_runner {
class CliRunner;
class ClaudeLineReader;
}  // namespace app_lib::companion_core::cli_runner

namespace app_lib::companion_core::cli_runner::stdout_reader {

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::stdout_reader";
inline constexpr std::string_view kExitedDuringCompaction = "Claude exited during idle compaction";
// How long the end of the output waits for the child's exit before it reads the exit code.
inline constexpr std::chrono::milliseconds kExitGrace{1000};

SubagentStreamState new_stream_state();

// Payload of a stale-session retry for the execution start; false when nobody receives any more.
using StartRedispatchSender = std::function<bool(Value payload)>;
// One message whenever a turn ended and the runtime moved on.
using TurnEndSignal = std::function<void()>;

// What the sub-agent pass of a line gives back.
using SubagentPass = claude_native::SubagentEvents;

struct ReaderHooks {
  // Idle maintenance: settle an idle compaction, note a finished turn, retire on exit.
  std::function<boost::asio::awaitable<void>(std::string key, IdentityGeneration, IdleCompactionOutcome)>
      finish_idle_compaction;
  std::function<boost::asio::awaitable<void>(std::string key, IdentityGeneration)> note_turn_for_idle_maintenance;
  std::function<boost::asio::awaitable<void>(std::string key, IdentityGeneration, std::string text)>
      retire_idle_runtime;
  std::function<boost::asio::awaitable<void>(std::string key, IdentityGeneration)> send_compaction_report;
  // True when the line was a question of the agent, taken over.
  std::function<bool(const Value& line, const std::string& key, const std::string& execution_id)>
      detect_native_question;
  // True when an armed turn capture took the line.
  std::function<boost::asio::awaitable<bool>(std::string key, IdentityGeneration, const Value& line)>
      capture_turn_event;
  // The sub-agent pass, under the registry lock: the reader's tracker, the entry's metadata, the
  // current execution.
  std::function<std::optional<SubagentPass>(claude_native::ClaudeSubagentTracker& tracker, Value& metadata,
                                            const std::string& execution_id, const Value& line)>
      collect_subagent_events;
  // Restore backfill of restored sub-agents, started once when the reader starts (under the
  // registry lock: it must not wait).
  std::function<void(const RuntimeEntry& entry)> start_restore_backfill;
};

struct ReaderContext {
  std::shared_ptr<CliRunner> runner;
  std::string key;
  IdentityGeneration generation;
  StartRedispatchSender redispatch;
  TurnEndSignal turn_end;
  ReaderHooks hooks;
};

// The task body. `collected_output` (the handshake's set-aside lines) is read first.
boost::asio::awaitable<void> run_stdout_reader(ReaderContext context, ClaudeLineReader lines,
                                               std::string collected_output);

// The sub-agent hooks of a Claude runtime's reader: those left unset in `hooks` take the tracking
// of Claude Code's own sub-agents and the restore backfill, which sends through `runner`.
ReaderHooks with_subagent_hooks(ReaderHooks hooks, const std::shared_ptr<CliRunner>& runner);

// Publishes the tracker's running sub-agents for the tool-call attribution (an empty list removes
// the runtime's key); the caller raises the change signal.
void publish_active_subagents(const IdentityGeneration& runtime, const claude_native::ClaudeSubagentTracker& tracker,
                              const std::map<std::string, std::string>& first_identities);
void withdraw_active_subagents(const IdentityGeneration& runtime);

// A non-JSON line as logged: its first 200 bytes, cut back to a character start.
std::string log_prefix(std::string_view line);

}  // namespace app_lib::companion_core::cli_runner::stdout_reader
