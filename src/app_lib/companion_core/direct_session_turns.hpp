#pragma once
// The turn-level handlers shared by the providers: approval decisions, and the small replies and
// tests the send handlers use.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace app_lib::companion_core::direct_session_turns {

using Value = nlohmann::json;

inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_turns";

// {"accepted": false, "reason": "Open in {app} to continue.", "reason_code": "app_holds_session"}.
Value app_holds_session_reply(std::string_view app);
// True when the text, lower-cased, holds "active writer" or "already has an active".
bool is_active_writer_error(std::string_view text);
// The Claude deny line: {"response": {"request_id", "response": {"behavior": "deny", "message"},
// "subtype": "success"}, "type": "control_response"}.
Value claude_approval_response(const std::string& request_id, const std::string& message);

// The Claude side of a decision, installed by the Claude sessions: true when a Claude session
// held the approval (and was answered).
using ClaudeDecider = std::function<boost::asio::awaitable<bool>(std::string approval_id, bool approved)>;
void set_claude_decider(ClaudeDecider decider);

// `direct_session.approval_decision`: answers the waiting agent; nothing goes to the service.
boost::asio::awaitable<void> handle_approval_decision(Value data);

}  // namespace app_lib::companion_core::direct_session_turns
