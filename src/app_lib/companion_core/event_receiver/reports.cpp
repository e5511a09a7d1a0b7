#include "app_lib/companion_core/event_receiver/reports.hpp"

#include <array>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/event_receiver/routes.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::event_receiver {

namespace net = base::net;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 6> kReportingServers = {"korvel-core",    "korvel-canvas", "korvel-bridge",
                                                               "korvel-memory",  "korvel-desktop", "korvel-workflow"};

// A member that is a string; anything else counts as absent.
std::optional<std::string> text_of(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The body as a JSON object, or the framework's refusal.
std::expected<json, net::HttpResponse> object_body(const net::HttpRequest& request) {
  auto body = json_body(request);
  if (!body) return body;
  if (!body->is_object()) {
    return std::unexpected(net::HttpResponse::text(
        422, "Failed to deserialize the JSON body into the target type: invalid type: expected a map"));
  }
  return body;
}

}  // namespace

bool is_reporting_server(std::string_view name) {
  for (auto s : kReportingServers)
    if (s == name) return true;
  return false;
}

awaitable<net::HttpResponse> handle_mcp_error(const std::shared_ptr<EventReceiverState>& state,
                                              net::HttpRequest& request) {
  auto body = object_body(request);
  if (!body) co_return std::move(body.error());
  const std::string server = text_of(*body, "server").value_or("unknown");
  std::optional<std::string> message = text_of(*body, "message");
  if (!message) message = text_of(*body, "error");
  if (!message || message->empty()) co_return net::HttpResponse::json(200, {{"error", "message required"}});
  if (!is_reporting_server(server)) co_return net::HttpResponse::json(200, {{"error", "unknown server"}});

  const std::string tool = text_of(*body, "tool").value_or("");
  const std::string error_type = text_of(*body, "error_type").value_or("");
  const std::string stacktrace = text_of(*body, "stacktrace").value_or("");
  const std::string execution_id = text_of(*body, "execution_id").value_or("");
  base::log::warn(kLogTarget, "MCP error from {} tool={} execution_id={}: {}", server, tool.empty() ? "unknown" : tool,
                  execution_id.empty() ? "unknown" : execution_id, *message);

  json frame = {{"type", "mcp.error"},
                {"data",
                 {{"server", server},
                  {"tool", tool},
                  {"error_type", error_type},
                  {"message", *message},
                  {"stacktrace", stacktrace},
                  {"execution_id", execution_id}}}};
  if (state->link) {
    auto sending = ws_client::sender::send_frame(*state->link, std::move(frame));
    auto sent = co_await std::move(sending);
    if (!sent) base::log::warn(kLogTarget, "Failed to forward MCP error report: {}", sent.error().text());
  } else {
    base::log::warn(kLogTarget, "Failed to forward MCP error report: {}",
                    ws_client::sender::WsSendError{}.text());
  }
  co_return net::HttpResponse::json(200, {{"status", "ok"}});
}

awaitable<net::HttpResponse> handle_attribute_tool_call(const std::shared_ptr<EventReceiverState>& state,
                                                        net::HttpRequest& request) {
  auto body = object_body(request);
  if (!body) co_return std::move(body.error());
  auto id = text_of(*body, "execution_id");
  if (!id) co_return net::HttpResponse::json(400, {{"error", "execution_id required"}});
  json reply = json::object();
  if (!state->runner) {
    reply["execution_id"] = *id;
    co_return net::HttpResponse::json(200, reply);
  }
  auto routing = state->runner->route_runtime_event(*id);
  std::string routed = co_await std::move(routing);
  reply["execution_id"] = routed;
  auto attributing = state->runner->attribute_tool_call(routed, routed, *body);
  auto attribution = co_await std::move(attributing);
  if (attribution) {
    reply["provider"] = attribution->provider;
    reply["native_id"] = attribution->native_id;
  }
  co_return net::HttpResponse::json(200, reply);
}

}  // namespace app_lib::companion_core::event_receiver
