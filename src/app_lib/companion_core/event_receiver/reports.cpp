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
  if (!body->is_object()) return std::unexpected(not_an_object_answer());
  return body;
}

}  // namespace

bool is_reporting_server(std::string_view name) {
  for (auto s : kReportingServers)
    if (s == name) return true;
  return false;
}

awaitable<net::HttpResponse> handle_mcp_error(const std::shared_ptr<EventReceiverState>& state, net::HttpRequest&,
                                              BodyMembers read) {
  if (!read) co_return std::move(read.error());
  auto& fields = *read;
  std::string server = std::move(fields[kMcpServer]).value_or("unknown");
  std::optional<std::string>& message = fields[kMcpMessage] ? fields[kMcpMessage] : fields[kMcpError];
  if (!message || message->empty()) co_return net::HttpResponse::json(200, {{"error", "message required"}});
  if (!is_reporting_server(server)) co_return net::HttpResponse::json(200, {{"error", "unknown server"}});

  std::string tool = std::move(fields[kMcpTool]).value_or("");
  std::string error_type = std::move(fields[kMcpErrorType]).value_or("");
  std::string stacktrace = std::move(fields[kMcpStacktrace]).value_or("");
  std::string execution_id = std::move(fields[kMcpExecutionId]).value_or("");
  base::log::warn(kLogTarget, "MCP error from {} tool={} execution_id={}: {}", server, tool.empty() ? "unknown" : tool,
                  execution_id.empty() ? "unknown" : execution_id, *message);

  if (state->link) {
    json data = json::object();
    data["server"] = std::move(server);
    data["tool"] = std::move(tool);
    data["error_type"] = std::move(error_type);
    data["message"] = std::move(*message);
    data["stacktrace"] = std::move(stacktrace);
    data["execution_id"] = std::move(execution_id);
    json frame = json::object();
    frame["type"] = "mcp.error";
    frame["data"] = std::move(data);
    auto sending = ws_client::sender::send_frame(*state->link, std::move(frame));
    auto sent = co_await std::move(sending);
    if (!sent) base::log::warn(kLogTarget, "Failed to forward MCP error report: {}", sent.error().text());
  } else {
    base::log::warn(kLogTarget, "Failed to forward MCP error report: {}",
                    ws_client::sender::WsSendError{}.text());
  }
  co_return net::HttpResponse::json_text(200, R"({"status":"ok"})");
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
