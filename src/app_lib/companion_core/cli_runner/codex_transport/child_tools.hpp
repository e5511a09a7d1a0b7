#pragma once
// Dynamic tool calls of the runtime's native child threads: a child's `ask_user` becomes a
// question the companion asks itself (an "__native_ask_user" event for the session reader),
// `desktop_interact` is refused (children reach it as an MCP tool), and every other call goes to
// the dynamic-tool proxy on behalf of the runtime's thread, marked with the child's thread.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport::child_tools {

using Value = nlohmann::json;

inline constexpr std::string_view kDesktopInteractRefused =
    "native workers call desktop_interact as tools.mcp__korvel_core__desktop_interact";

// Answers, queues or turns into a question one `item/tool/call` of a child thread; runs inside
// the turn loop and never waits.
void ask_user_for_child(CodexShared& shared, const Value& request_id, const std::string& child_thread_id,
                        const Value& params);
// The reply to a child's question from its outcome ({status, answer, selected_option, error}).
Value format_ask_user_result(const Value& request_id, const Value& outcome);
Value failed_ask_user_result(const std::string& text);

}  // namespace app_lib::companion_core::cli_runner::codex_transport::child_tools
