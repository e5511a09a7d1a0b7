#include "app_lib/companion_core/event_receiver/routes.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/questions.hpp"
#include "app_lib/companion_core/event_receiver/reports.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"

namespace app_lib::companion_core::event_receiver {

namespace net = base::net;
using boost::asio::awaitable;

namespace {

// Runs the token guard, then the route's handler. Parameters are copies: the coroutine does not
// depend on the lambda that started it.
awaitable<net::HttpResponse> guarded(std::shared_ptr<EventReceiverState> state, std::optional<TokenGuard> guard,
                                     RouteHandler handler, net::HttpRequest& request) {
  if (guard && !desktop_token_matches(request)) {
    base::log::warn(guard->target, "{}", guard->warning);
    co_return net::HttpResponse::json(guard->status, {{"error", guard->error}});
  }
  co_return co_await handler(state, request);
}

awaitable<net::HttpResponse> preflight(net::HttpRequest&) { co_return handle_preflight(); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string mime = lower(trim(value->substr(0, value->find(';'))));
  auto slash = mime.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(mime).substr(0, slash);
  std::string_view subtype = std::string_view(mime).substr(slash + 1);
  return type == "application" && (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json")));
}

}  // namespace

std::vector<ReceiverRoute> route_table() {
  // Rows without a handler belong to work that is not built yet; they are not mounted.
  return {
      {.path = "/health", .method = "GET", .preflight = true, .allow_origin = true, .handler = handle_health},
      {.path = "/events", .method = "POST", .reads_body = true},
      {.path = "/wake", .method = "POST", .preflight = true, .handler = handle_wake},
      {.path = "/mcp-error", .method = "POST", .reads_body = true, .handler = handle_mcp_error},
      {.path = "/attribute-tool-call",
       .method = "POST",
       .reads_body = true,
       .guard = TokenGuard{"attribute-tool-call: refused a request without a valid token", 400,
                           "attribute-tool-call requires the companion's token", kAttributionTarget},
       .handler = handle_attribute_tool_call},
      {.path = "/questions", .method = "POST", .reads_body = true, .handler = handle_questions},
      {.path = "/desktop",
       .method = "POST",
       .preflight = true,
       .reads_body = true,
       .guard = TokenGuard{"desktop: refused a request without a valid token", 401,
                           "desktop actions require the companion's token"}},
      {.path = "/browser",
       .method = "POST",
       .preflight = true,
       .reads_body = true,
       .guard = TokenGuard{"browser: refused a request without a valid token", 401,
                           "browser actions require the companion's token"}},
  };
}

net::HttpRouter build_router(const std::shared_ptr<EventReceiverState>& state,
                             const std::vector<ReceiverRoute>& routes) {
  net::HttpRouter router;
  for (const auto& row : routes) {
    if (!row.handler) continue;
    net::HttpRoute route;
    route.path = row.path;
    route.handlers.emplace_back(row.method, [state, guard = row.guard, handler = row.handler](net::HttpRequest& r) {
      return guarded(state, guard, handler, r);
    });
    if (row.preflight) route.handlers.emplace_back("OPTIONS", preflight);
    if (row.reads_body) route.body_limit = kBodyLimit;
    route.allow_origin = row.allow_origin;
    router.add(std::move(route));
  }
  return router;
}

awaitable<net::HttpResponse> handle_questions(const std::shared_ptr<EventReceiverState>& state,
                                              net::HttpRequest& request) {
  auto body = json_body(request);
  if (!body) co_return std::move(body.error());
  auto handling = cli_runner::questions::handle_questions_route(
      state->runner.get(), state->link.get(), request.header("origin").has_value(), *body);
  auto [status, reply] = co_await std::move(handling);
  co_return net::HttpResponse::json(status, reply);
}

net::HttpResponse handle_preflight() {
  auto r = net::HttpResponse::empty(204);
  r.with_header("access-control-allow-origin", "*")
      .with_header("access-control-allow-methods", "POST, GET, OPTIONS")
      .with_header("access-control-allow-headers", "content-type");
  return r;
}

awaitable<net::HttpResponse> handle_health(const std::shared_ptr<EventReceiverState>&, net::HttpRequest&) {
  auto r = net::HttpResponse::json(200, {{"status", "ok"}});
  r.with_header("access-control-allow-origin", "*");
  co_return r;
}

awaitable<net::HttpResponse> handle_wake(const std::shared_ptr<EventReceiverState>&, net::HttpRequest&) {
  auto r = net::HttpResponse::json(200, {{"action", "noop"}, {"status", "ok"}});
  r.with_header("access-control-allow-origin", "*");
  co_return r;
}

std::expected<nlohmann::json, net::HttpResponse> json_body(const net::HttpRequest& request) {
  if (!is_json_content_type(request.header("content-type"))) {
    return std::unexpected(net::HttpResponse::text(415, "Expected request with `Content-Type: application/json`"));
  }
  try {
    return nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        net::HttpResponse::text(400, std::string("Failed to parse the request body as JSON: ") + e.what()));
  }
}

}  // namespace app_lib::companion_core::event_receiver
