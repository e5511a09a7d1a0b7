#pragma once
// What the OpenCode server's event stream means for the OpenCode threads: the reading of one
// event's data, its classification for one thread, the pump that follows one stream connection
// and acts on every event for every thread, the one event watcher that keeps the stream
// followed, and the turn finisher of each accepted prompt.
//
// Threading: the pump is the stream's only reader and handles one event at a time; it takes the
// thread table's lock only for the copy of the ids and for each row's change, never across a
// send. The watcher's running flag and generation are process-wide atomics.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/direct_session_progress.hpp"
#include "app_lib/companion_core/direct_session_transport.hpp"

namespace app_lib::companion_core::direct_session_opencode_events {

using Value = nlohmann::json;
using direct_session_transport::DirectSessionContext;

inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_opencode_events";
inline constexpr std::chrono::seconds kFirstConnection{5};

struct OpenCodeEventClass {
  enum class Kind { SessionIdle, SessionFailed, SessionBusy, TextPart, ToolRunning, PermissionAsked, UserMessage, Other };
  Kind kind = Kind::Other;
  std::string text;  // SessionFailed: the error; TextPart: the text; ToolRunning: the part id;
                     // PermissionAsked: the permission id
  std::optional<direct_session_progress::ProgressLabel> label;  // ToolRunning
  std::string part_id;     // TextPart: the part's `id` ("" without one)
  std::string message_id;  // TextPart: the part's `messageID`; UserMessage: the message's id
};

// The payloads of a block's "data: " lines joined with "\n".
std::string event_data(std::string_view block);
// properties.sessionID, else properties.part.sessionID, else properties.info.sessionID, else "".
std::string event_session_id(const Value& event);
OpenCodeEventClass classify_event(const Value& event, std::string_view thread_id);
// A running tool part: its id and the label of its tool and input.
std::optional<std::pair<std::string, direct_session_progress::ProgressLabel>> tool_progress(const Value& part);

// Acts on one event for every known thread (the action table); exposed for tests and fuzzing.
boost::asio::awaitable<void> handle_event(const Value& event, const DirectSessionContext& ctx);

// Limits of the stream and the watcher; tests shorten them.
struct EventLimits {
  std::chrono::seconds stream{65};
  std::chrono::seconds pause{2};
  unsigned give_up_after = 5;  // failed sessions in a row tolerated
  std::chrono::seconds finisher_period{5};
  unsigned finisher_attempts = 360;
};
void set_event_limits(EventLimits limits);

// One stream connection: true when the server answered the stream with a success status (the
// stream was followed until it ended or reached its time limit), false when it could not be
// opened or was refused.
boost::asio::awaitable<bool> pump_events(std::string base_url, DirectSessionContext ctx);
boost::asio::awaitable<void> run_watcher(std::string base_url, DirectSessionContext ctx, std::uint64_t generation);
// Makes the server at `base_url` the one whose stream is followed, starting a watcher unless one
// already follows it; a new watcher is given up to kFirstConnection to open the stream before
// this returns, so a prompt sent next has its events seen.
boost::asio::awaitable<void> watch_thread(std::string base_url, DirectSessionContext ctx);
// Whether a watcher runs (tests).
bool watcher_running();

// Follows one accepted turn: every period it asks the server whether the session is still busy;
// when it is not and the thread is still marked busy here, the turn ends with "turn_end". A turn
// still busy after the last attempt is failed, so it never stays open for ever.
boost::asio::awaitable<void> finish_watch(std::string thread_id, std::string base_url, DirectSessionContext ctx);
void spawn_watcher(const boost::asio::any_io_executor& ex, std::string thread_id, std::string base_url,
                   DirectSessionContext ctx);
inline constexpr std::string_view kTurnStranded = "OpenCode did not finish the turn in time.";

}  // namespace app_lib::companion_core::direct_session_opencode_events
