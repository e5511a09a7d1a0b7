#pragma once
// POST /events: an MCP server's event, attributed to its execution, checked and forwarded to the
// service as `mcp.event`. Frame creation, project switches and durable memory writes wait (up to
// 15 s) for the service's `mcp.event.result` and answer with it; every other event is answered
// once the frame is written.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/net/http_server.hpp"
#include "app_lib/companion_core/event_receiver/presentation_steps.hpp"

namespace app_lib::companion_core::event_receiver {

struct EventReceiverState;

// The MCP servers of this program that may post events.
bool is_event_server(std::string_view name);

// The events whose outcome the service reports back.
enum class EventResultKind { FrameCreation, MemoryPersistence, ProjectSwitch };
// The kind of `event` from `server`, tested in the order frame creation, project switch, memory
// persistence; none for every other event.
std::optional<EventResultKind> event_result_kind(std::string_view server, const nlohmann::json& event);

// The answer to a stored result of `kind` for the routed execution: (status, body).
std::pair<unsigned, nlohmann::json> check_event_result(EventResultKind kind, const nlohmann::json& result,
                                                       const std::string& routed_execution_id);

boost::asio::awaitable<base::net::HttpResponse> handle_events(const std::shared_ptr<EventReceiverState>& state,
                                                              base::net::HttpRequest& request);

}  // namespace app_lib::companion_core::event_receiver
