#pragma once
// The turn-level handlers shared by the providers: send, stop, watch and approval decisions, and
// the small replies and tests they use.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/direct_session_transport.hpp"

namespace app_lib::companion_core::direct_session_turns {

using direct_session_transport::DirectSessionContext;

using Value = nlohmann::json;

inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_turns";

// {"accepted": false, "reason": "Open in {app} to continue.", "reason_code": "app_holds_session"}.
Value app_holds_session_reply(std::string_view app);
// True when the text, lower-cased, holds "active writer" or "already has an active".
bool is_active_writer_error(std::string_view text);
// The Claude deny line: {"response": {"request_id", "response": {"behavior": "deny", "message"},
// "subtype": "success"}, "type": "control_response"}.
Value claude_approval_response(const std::string& request_id, const std::string& message);

inline constexpr std::string_view kNoThreadToSend = "That chat has no thread to send to.";
inline constexpr std::string_view kNeedsMessage = "A turn needs a message to send.";
inline constexpr std::string_view kNotAttachedDispatch = "That chat is not attached here. Dispatch it again.";
inline constexpr std::string_view kNotAttached = "That chat is not attached here.";
inline constexpr std::string_view kBusyInApp =
    "That chat is busy in your app. Send when it finishes, or open it in your app.";
inline constexpr std::string_view kOtherThread = "That chat resumed a different thread. Dispatch it again.";
inline constexpr std::string_view kNoThread = "That chat has no thread.";
inline constexpr std::string_view kNoTurn = "No turn is running.";
inline constexpr std::string_view kTurnStopped = "Turn stopped.";

// When the service stops waiting for the send's reply: now + max(reply_within_seconds - 2, 0)
// when that is a JSON number (a deadline beyond the clock's range counts as none).
std::optional<std::chrono::steady_clock::time_point> reply_deadline(const Value& data,
                                                                    std::chrono::steady_clock::time_point now);

// `direct_session.send` (after the attachment step): delivers one more turn into an attached
// thread and answers with one `direct_session.send.result`.
boost::asio::awaitable<void> handle_send(std::string search_path, Value data, DirectSessionContext ctx);
// `direct_session.stop`: stops the thread's running turn and answers `direct_session.stop.result`.
boost::asio::awaitable<void> handle_stop(std::string search_path, Value data, DirectSessionContext ctx);
// `direct_session.watch`: follows a thread the user drives elsewhere; never answered.
boost::asio::awaitable<void> handle_watch(std::string search_path, Value data, DirectSessionContext ctx);

// `direct_session.approval_decision`: answers the waiting agent; nothing goes to the service.
boost::asio::awaitable<void> handle_approval_decision(Value data);

}  // namespace app_lib::companion_core::direct_session_turns
