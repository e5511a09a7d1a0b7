#pragma once
// The event pump of one attached Codex thread: the only reader of its app server's socket. It
// completes the replies of the thread's requests, turns the thread's notifications into
// direct-session events, forwards approval requests (declined after ten minutes when nobody
// decides) and ends the session once a turn has completed with nothing else running or waiting.
// Its writer side is the runner's socket writer, fed by the thread's writer queue.
//
// Threading: one pump task and one writer task per thread, on the executor given; the pump holds
// CodexThreadRegistry's lock only for one change (and for a delta until its event is handed on).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/direct_session_progress.hpp"
#include "app_lib/companion_core/direct_session_transport.hpp"

namespace base::net {
class WebSocket;
}

namespace app_lib::companion_core::direct_session_pump {

using Value = nlohmann::json;
using direct_session_transport::DirectSessionContext;

inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_pump";
inline constexpr std::chrono::seconds kApprovalLimit{600};
// The failure of a turn whose app server went away before the turn completed.
inline constexpr std::string_view kCodexGone = "Codex stopped before the turn finished.";

// Starts the thread's socket writer (fed by `writer.queue`) and its pump. When the writer ends
// (its queue closed or a write failed) the socket is torn down, which ends the pump.
void start_pump(const boost::asio::any_io_executor& ex, std::shared_ptr<base::net::WebSocket> socket,
                std::string thread_id, DirectSessionContext ctx, direct_session_transport::CodexWriter writer);

boost::asio::awaitable<void> pump_codex(std::shared_ptr<base::net::WebSocket> socket, std::string thread_id,
                                        DirectSessionContext ctx, direct_session_transport::CodexWriter writer);

// Handles one text message of the app server (as the pump does); exposed for tests and fuzzing.
boost::asio::awaitable<void> handle_message(const std::string& text, const std::string& thread_id,
                                            const DirectSessionContext& ctx,
                                            const direct_session_transport::CodexWriter& writer);

boost::asio::awaitable<void> expire_approval(std::string thread_id, std::string approval_id, base::async::Clock& clock);

// The text of a message delta: the first text among params.text, params.delta (or the text inside
// a non-text delta) and params.item.text; empty when none.
std::string delta_text(const Value& params);
// A non-empty text gives itself; null, missing or "" give nothing; other values their JSON text.
std::optional<std::string> field_text(const Value& params, std::string_view key);

// --- reading a thread's turns (turns the user drives elsewhere)

// One happening to report, in order: a turn began (empty message_delta), ended (turn_end with its
// text) or failed (turn_failed with its message, no text).
struct CodexTurnEvent {
  enum class Kind { Started, Ended, Failed };
  Kind kind;
  std::string text;
  bool operator==(const CodexTurnEvent&) const = default;
};

// The array at /thread/turns of a thread/read reply; only when that resolves to nothing, the one
// at /result/thread/turns; empty when no array is found.
Value thread_turns(const Value& reply);
// The `text` of each agent-message item that has one, joined by "\n".
std::string agent_message_text(const Value& items);
// The turns not reported yet, updating both sets; a first read (`primed` false) only learns which
// turns exist and reports running ones as begun. `primed` is true afterwards.
std::vector<CodexTurnEvent> turn_events(const Value& turns, std::set<std::string>& known,
                                        std::set<std::string>& running, bool& primed);
// How the last turn ended (none while it runs; `Ended` with "" for no turns).
std::optional<CodexTurnEvent> last_turn_outcome(const Value& turns);
// What the latest running turn is doing now, from its last item that gives a label.
std::optional<direct_session_progress::ProgressLabel> running_turn_progress(const Value& turns);

// Reads the thread (thread/read with its turns) unless a turn driven here runs, and reports what
// changed since the last read; the third failed read in a row ends the thread's session.
boost::asio::awaitable<void> finish_codex_turn(DirectSessionContext ctx, std::string thread_id);

// --- the watcher loop

inline constexpr std::chrono::seconds kWatchInterval{10};

// One pass over every attached thread: Codex reads, the Claude pass, OpenCode sessions that
// became busy without a turn from here, and OpenCode threads held by the app looked at again.
boost::asio::awaitable<void> watch_pass(DirectSessionContext ctx);
// The process-wide loop: a pass every 10 s (the first 10 s after the start), for ever.
boost::asio::awaitable<void> run_watchers(DirectSessionContext ctx);
// Starts the loop unless it already runs (once per process); never waits for it.
void ensure_watchers(const boost::asio::any_io_executor& ex, DirectSessionContext ctx);

}  // namespace app_lib::companion_core::direct_session_pump
