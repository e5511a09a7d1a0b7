#pragma once
// The receiver's route table: every path with its method, its cross-origin preflight, whether
// it reads the body (up to 1 MiB) and its desktop-token guard. A route answers only once its
// handler is set in route_table(); until then the path is not mounted and answers 404.
//
// Adding a route's handler later: set `handler` (or `members` and `members_handler`, for a handler
// of a few string members of the body) on its row in route_table() (routes.cpp). The
// body limit, the preflight, the token guard (checked before the handler, with the route's own
// warning and refusal) and the state come from the row.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/json/text.hpp"
#include "base/net/http_server.hpp"

namespace app_lib::companion_core::event_receiver {

struct EventReceiverState;

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::event_receiver";
inline constexpr std::size_t kBodyLimit = 1'048'576;
// Deepest nesting of arrays and objects in a body the receiver reads.
inline constexpr std::size_t kMaxBodyNesting = base::json::kMaxNesting;

// How a guarded route refuses a request without a valid desktop token.
struct TokenGuard {
  std::string_view warning;  // logged at warn
  unsigned status;
  std::string_view error;    // answered as {"error": error}
  std::string_view target = kLogTarget;  // of the warning
};

// A route's handler: the shared state and the request (its body read when the route reads it).
using RouteHandler = std::function<boost::asio::awaitable<base::net::HttpResponse>(
    const std::shared_ptr<EventReceiverState>&, base::net::HttpRequest&)>;

// The named top-level string members of a JSON body (see string_members), or the answer that
// refuses the body.
using BodyMembers = std::expected<std::vector<std::optional<std::string>>, base::net::HttpResponse>;
// A handler that reads only some string members of its body: they are read once, in the pass
// that also gives the token guard the body's execution id, and handed to it.
using MembersHandler = std::function<boost::asio::awaitable<base::net::HttpResponse>(
    const std::shared_ptr<EventReceiverState>&, base::net::HttpRequest&, BodyMembers)>;

struct ReceiverRoute {
  std::string path{};
  std::string method{};              // the route's own method ("GET" also answers HEAD)
  bool preflight = false;           // OPTIONS answered by handle_preflight
  bool reads_body = false;          // the handler gets the body, at most kBodyLimit bytes
  std::optional<TokenGuard> guard{}; // the desktop token is required
  bool allow_origin = false;        // browser pages may call it; otherwise only its preflight and
                                    // requests with the desktop token are served to them
  RouteHandler handler{};           // empty (and no members_handler): not mounted yet
  // In place of `handler`: the members it reads ("execution_id" among them when guarded).
  std::span<const std::string_view> members{};
  MembersHandler members_handler{};
};

// The receiver's routes in registration order.
std::vector<ReceiverRoute> route_table();

// The server's router for the mounted rows (those with a handler), each bound to `state`.
base::net::HttpRouter build_router(const std::shared_ptr<EventReceiverState>& state,
                                   const std::vector<ReceiverRoute>& routes);

// OPTIONS on /health, /wake, /desktop, /browser: 204, no body, the three cross-origin headers.
base::net::HttpResponse handle_preflight();
// GET /health: 200 {"status":"ok"} with access-control-allow-origin "*".
boost::asio::awaitable<base::net::HttpResponse> handle_health(const std::shared_ptr<EventReceiverState>& state,
                                                              base::net::HttpRequest& request);
// POST /wake: 200 {"action":"noop","status":"ok"} with access-control-allow-origin "*".
boost::asio::awaitable<base::net::HttpResponse> handle_wake(const std::shared_ptr<EventReceiverState>& state,
                                                            base::net::HttpRequest& request);

// POST /questions: a question of an agent to the user, answered with its outcome.
boost::asio::awaitable<base::net::HttpResponse> handle_questions(const std::shared_ptr<EventReceiverState>& state,
                                                                 base::net::HttpRequest& request);

// The JSON body of a route that reads one, or the framework's answer: 415 "Expected request
// with `Content-Type: application/json`" without a JSON content type, 400 "Failed to parse the
// request body as JSON: <reason>" for a body that is not JSON (the input it quotes cut short) or
// that nests deeper than kMaxBodyNesting ("recursion limit exceeded at line L column C").
std::expected<nlohmann::json, base::net::HttpResponse> json_body(const base::net::HttpRequest& request);

// The checks before a JSON body is parsed: the content type (415) and the nesting (400).
std::expected<void, base::net::HttpResponse> check_json_body(const base::net::HttpRequest& request);
// 400 "Failed to parse the request body as JSON: <message>" (quoted input cut short).
base::net::HttpResponse parse_failure(std::string_view parser_message);
// 400 when `text` nests deeper than kMaxBodyNesting.
std::expected<void, base::net::HttpResponse> check_nesting(std::string_view text);

// The route's answer to a JSON body that is not an object where one is expected: 422.
base::net::HttpResponse not_an_object_answer();

// For each of `keys`, the string value of the top-level member of that name in the JSON object
// body (the last one when a key is given twice; absent when its value is not a string), read
// without building the body as a value. Refused as json_body refuses, and as
// not_an_object_answer() when the body is JSON but not an object.
std::expected<std::vector<std::optional<std::string>>, base::net::HttpResponse> string_members(
    const base::net::HttpRequest& request, std::span<const std::string_view> keys);

}  // namespace app_lib::companion_core::event_receiver
