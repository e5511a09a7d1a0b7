#pragma once
// Two small receiver routes: an MCP server's report of a failed tool (forwarded to the service
// as mcp.error), and the attribution of a tool call to the native agent thread that made it.
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/net/http_server.hpp"

namespace app_lib::companion_core::event_receiver {

struct EventReceiverState;

inline constexpr std::string_view kAttributionTarget = "app_lib::companion_core::event_receiver_attribution";

// The MCP servers of this program that may report errors.
bool is_reporting_server(std::string_view name);

// POST /mcp-error: {"status":"ok"}, or a 200 with {"error": "message required" | "unknown server"}.
boost::asio::awaitable<base::net::HttpResponse> handle_mcp_error(const std::shared_ptr<EventReceiverState>& state,
                                                                 base::net::HttpRequest& request);
// POST /attribute-tool-call (behind the desktop token): {"execution_id", ["provider", "native_id"]}.
boost::asio::awaitable<base::net::HttpResponse> handle_attribute_tool_call(
    const std::shared_ptr<EventReceiverState>& state, base::net::HttpRequest& request);

}  // namespace app_lib::companion_core::event_receiver
