#pragma once
// A small HTTP/1.1 server for the program's loopback endpoints: exact-path routes with their
// method handlers, a body limit per route, keep-alive, and the loopback guards (Host must name
// this machine, browser Origins are refused unless a route allows them).
//
//   base::net::HttpRouter router;
//   router.add({.path = "/health", .handlers = {{"GET", health}}, .allow_origin = true});
//   auto server = base::net::HttpServer::bind(ex, "127.0.0.1", 0, std::move(router));
//   if (!server) ...server.error().text...
//   (*server)->start();            // the serve task: accepts until stop()
//   (*server)->stop();             // stops accepting, drops every connection
//
// Framework answers (no handler runs): unknown path 404 with an empty body; a known path with a
// method it does not register 405 with `Allow`; a body over the route's limit 413 "Failed to
// buffer the request body: length limit exceeded"; a Host that is not loopback or an Origin on
// a route that does not allow one 403 {"error":...}; two Host headers 400; a body whose framing is
// broken (a bad chunk) 400, then the connection closes. A GET handler also answers HEAD (without
// the body). Handlers run as coroutines on their connection's strand (on the server's executor or
// one of `HttpServerOptions::connection_executors`), one request at a time per connection; an
// exception from a handler answers 500 and is not rethrown.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace base::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET"
  std::string target;  // "/path?query"
  HttpHeaders headers; // in the order received
  std::string body;    // empty for routes that do not read the body

  // The path of the target (without the query).
  std::string_view path() const;
  // The first header of this name (letter case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  HttpHeaders headers;
  std::string body;

  // A JSON object as body, content type application/json.
  static HttpResponse json(unsigned status, const nlohmann::json& value);
  // A body that is already JSON text (a fixed answer), content type application/json.
  static HttpResponse json_text(unsigned status, std::string body);
  // A plain-text body, content type text/plain; charset=utf-8.
  static HttpResponse text(unsigned status, std::string body);
  // No body at all.
  static HttpResponse empty(unsigned status);

  std::optional<std::string_view> header(std::string_view name) const;
  HttpResponse& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

struct HttpRoute {
  std::string path{};  // exact, no parameters
  // Method name ("GET", "POST", "OPTIONS") and its handler, in the order `Allow` lists them.
  std::vector<std::pair<std::string, HttpHandler>> handlers{};
  // Set: the route's handlers read the body, up to this many bytes (a longer body is answered
  // 413 and the handler does not run). Unset: the body is not given to the handlers; one that
  // is longer than `HttpServerOptions::discard_limit` is left unread and the connection closes
  // after the answer.
  std::optional<std::size_t> body_limit{};
  // Browser requests (with an `Origin` header) are served on this route.
  bool allow_origin = false;
  // Without allow_origin: the browser requests this accepts (by method or headers; the body is
  // not read yet) are served too. Called on the connection's strand; must be quick.
  std::function<bool(const HttpRequest&)> accepts_origin{};
};

class HttpRouter {
 public:
  // Adds a route; a path added twice keeps the first.
  HttpRouter& add(HttpRoute route);
  const HttpRoute* find(std::string_view path) const;
  const std::vector<HttpRoute>& routes() const { return routes_; }

 private:
  std::vector<HttpRoute> routes_;
};

struct HttpServerOptions {
  // Refuse requests whose Host does not name this machine's loopback (DNS rebinding).
  bool loopback_host_only = true;
  // Refuse requests with an `Origin` header except on routes that allow it (web pages).
  bool refuse_browser_origin = true;
  // A keep-alive connection idle this long (or a request that takes this long to arrive) is
  // closed.
  std::chrono::milliseconds idle_timeout{75'000};
  // Largest body read and dropped for routes that do not read the body.
  std::size_t discard_limit = 1'048'576;
  // Most connections open at once. At the cap a new connection closes the one that has waited
  // longest for its next request. When none is waiting, and one peer has more than
  // `max_stalled_per_peer` connections in the middle of reading a request, the one of them that
  // has been reading longest is closed instead; otherwise the new connection is closed. A peer is
  // the local user that owns the connecting socket (read from /proc/net/tcp), else its address.
  std::size_t max_connections = 256;
  std::size_t max_stalled_per_peer = 16;
  // Where connections are served, taken in turn, each on a strand of its own (with its handlers):
  // single-threaded loops keep each request on one thread. Empty: the server's executor.
  std::vector<boost::asio::any_io_executor> connection_executors{};
  // Each of `connection_executors` is run by one thread only (the runtime's lanes): its
  // connections need no strand of their own, which would add a queue and a lock to every step.
  bool connection_executors_single_threaded = false;
};

// Raises this process's soft limit of open descriptors to its hard limit (the first bind does it
// once), so that many connections cannot exhaust the low default.
void raise_open_file_limit();

// The user id that owns the TCP socket bound to `address`:`port` and connected to
// `peer_address`:`peer_port`, looked up in a table in the format of /proc/net/tcp or
// /proc/net/tcp6 (addresses in text form, "127.0.0.1" or "::1"); nothing when it is not listed.
std::optional<std::uint32_t> tcp_socket_owner_in(std::string_view table, std::string_view address, std::uint16_t port,
                                                 std::string_view peer_address, std::uint16_t peer_port);

// Host header values that name the loopback: "localhost", 127.0.0.0/8, "[::1]", each with or
// without ":port" (letter case ignored, a trailing dot on "localhost" allowed).
bool is_loopback_host(std::string_view host);

struct BindError {
  bool address_in_use = false;
  std::string text;  // the system's text: "Address already in use (os error 98)"
};

class HttpServer {
 public:
  // Opens a listener on address:port (port 0: one the system picks). Nothing is accepted before
  // start().
  static std::expected<std::unique_ptr<HttpServer>, BindError> bind(const boost::asio::any_io_executor& ex,
                                                                  std::string_view address, std::uint16_t port,
                                                                  HttpRouter router, HttpServerOptions options = {});
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Starts the serve task on the server's executor. `on_error` is called (once, on that
  // executor) when serving ends because accepting failed for good.
  void start(std::function<void(std::string)> on_error = {});
  // Stops accepting and closes every connection (requests in flight are dropped). Idempotent,
  // from any thread; the returned future is ready once the listener is closed.
  std::shared_future<void> stop();
  // Stops gracefully: the listener closes and idle connections with it, while a request being
  // served is answered (then its connection closes). A later stop() changes nothing more.
  std::shared_future<void> stop_accepting();

  std::size_t open_connections() const;
  // Connections waiting for their next request.
  std::size_t idle_connections() const;

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::net
