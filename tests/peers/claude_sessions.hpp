#pragma once
// Scripted stream-json sessions for a fake `claude` (korvel-fake-agent, see fake_agent.hpp): the
// start-up handshake, system init, streamed and complete assistant text, tool use, results with
// usage, error results, a stale-session refusal, a crash mid-turn, a silent start, invalid UTF-8
// and an over-long line. Each function gives a script or the steps to put into one.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace peers::claude_sessions {

using nlohmann::json;

inline constexpr const char* kSessionId = "5b1f6c7e-2a43-4d8e-9f10-7c2b3a4d5e6f";

// Answers the `initialize` control request (and, when `servers` is not empty, one `mcp_status`
// poll with those servers connected).
json handshake_steps(const json& servers = json::array());
// Waits for the next user line on standard input.
json wait_user_step();

// The output of one ordinary turn: init, streamed "Hel" "lo", the complete assistant text, a tool
// use and its result, and a successful result with usage and cost.
json text_turn_steps(const std::string& message_id = "msg_1", const std::string& text = "Hello");
json system_init_line();
json success_result_line(double cost = 0.25);
json error_result_line(const std::string& text);

// Whole scripts. Each answers the handshake, then waits for the first user turn.
json completed_session();                       // one text turn, then exit 0
json two_turn_session();                        // a turn, a second user line, a second turn, exit 0
json error_session(const std::string& text);    // an error result, then exit 0
json stale_session();                           // "No conversation found with session ID: ...", exit 1
json crash_mid_turn(int code);                  // some output, then exit with `code` before a result
json silent_start();                            // never answers the handshake
json invalid_utf8_session();                    // a line with bytes that are not UTF-8, then a turn
json overlong_line_session(std::size_t bytes);  // a line of `bytes` bytes, then a turn
// A turn in which the parent starts a sub-agent ("a1b2", tool use "toolu_task1") whose lines are
// interleaved with the parent's: one sub-agent line before its task_started (held), its final
// text, its completion, a late progress line, then the parent's result.
json subagent_session();

}  // namespace peers::claude_sessions
