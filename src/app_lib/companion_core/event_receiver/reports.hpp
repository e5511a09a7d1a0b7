#pragma once
// Two small receiver routes: an MCP server's report of a failed tool (forwarded to the service
// as mcp.error), and the attribution of a tool call to the native agent thread that made it.
#include <array>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/net/http_server.hpp"
#include "app_lib/companion_core/event_receiver/routes.hpp"

namespace app_lib::companion_core::event_receiver {

struct EventReceiverState;

inline constexpr std::string_view kAttributionTarget = "app_lib::companion_core::event_receiver_attribution";

// The MCP servers of this program that may report errors.
bool is_reporting_server(std::string_view name);

// The members of an MCP error report that count: the body is read for them alone.
enum McpErrorMember : std::size_t {
  kMcpServer, kMcpMessage, kMcpError, kMcpTool, kMcpErrorType, kMcpStacktrace, kMcpExecutionId
};
inline constexpr std::array<std::string_view, 7> kMcpErrorMembers = {
    "server", "message", "error", "tool", "error_type", "stacktrace", "execution_id"};

// POST /mcp-error, given those members of its body: {"status":"ok"}, or a 200 with
// {"error": "message required" | "unknown server"}.
boost::asio::awaitable<base::net::HttpResponse> handle_mcp_error(const std::shared_ptr<EventReceiverState>& state,
                                                                 base::net::HttpRequest& request, BodyMembers read);
// POST /attribute-tool-call (behind the desktop token): {"execution_id", ["provider", "native_id"]}.
boost::asio::awaitable<base::net::HttpResponse> handle_attribute_tool_call(
    const std::shared_ptr<EventReceiverState>& state, base::net::HttpRequest& request);

}  // namespace app_lib::companion_core::event_receiver
