#pragma once
// A loopback HTTP + WebSocket server for tests. It runs its own io_context on its own thread,
// listens on 127.0.0.1 with a port chosen by the system, records what clients send and lets
// the test answer. Every wait helper takes a timeout and throws peers::WaitTimeout (which
// fails the running test) instead of hanging.
//
//   peers::TestServer server;
//   server.set_http_handler([](const peers::HttpRequest& r) {
//     return peers::HttpResponse::json({{"ok", true}});
//   });
//   ... client connects to server.ws_url("/socket") ...
//   auto conn = server.wait_for_connection();
//   EXPECT_EQ(conn->wait_for_frame(), R"({"type":"hello"})");
//   conn->send_text(R"({"type":"welcome"})");
//   conn->close(4001, "bye");
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/wait.hpp"

namespace peers {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET"
  std::string target;  // "/path?query"
  Headers headers;     // in the order received
  std::string body;

  // The first header of this name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  enum class Action {
    Reply,    // send the response
    NoReply,  // keep the connection open and never answer (client timeouts)
    Drop,     // close the TCP connection without answering
  };
  unsigned status = 200;
  Headers headers;  // "Transfer-Encoding: chunked" sends the body in chunks without a length
  std::string body;
  Action action = Action::Reply;

  static HttpResponse text(std::string body, unsigned status = 200,
                           std::string content_type = "text/plain; charset=utf-8");
  static HttpResponse json(const nlohmann::json& body, unsigned status = 200);
  static HttpResponse no_reply();
  static HttpResponse drop();
};

// Answers a recorded HTTP request; runs on the server's thread. Default: 404, empty body.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Decides about a WebSocket upgrade: nullopt accepts it, a response refuses it with that
// response. Default: accept every path.
using UpgradeHandler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

struct CloseInfo {
  std::uint16_t code = 0;  // 1006: ended without a close frame; 1005: a close frame without code
  std::string reason;
};

// One accepted WebSocket connection. Sends are queued and go out in call order; a send
// after the connection has ended does nothing.
class WsConnection {
 public:
  struct State;
  explicit WsConnection(std::shared_ptr<State> state);

  // The upgrade request (target and headers).
  const HttpRequest& request() const;

  // Every text (and binary) message received so far, in order.
  std::vector<std::string> frames() const;
  // The next message not yet taken by wait_for_frame. Throws WaitTimeout when none comes,
  // at once when the connection has ended with nothing left.
  std::string wait_for_frame(std::chrono::milliseconds timeout = kWaitTimeout);
  // Same, parsed as JSON.
  nlohmann::json wait_for_json(std::chrono::milliseconds timeout = kWaitTimeout);

  void send_text(std::string text);
  void send_json(const nlohmann::json& value) { send_text(value.dump()); }
  void send_ping(std::string payload = {});
  // Starts the closing handshake with this code and reason.
  void close(std::uint16_t code, std::string reason = {});
  // Closes the TCP connection without a close frame.
  void drop();

  bool is_open() const;
  // How the connection ended: the client's close frame, or 1006.
  CloseInfo wait_for_close(std::chrono::milliseconds timeout = kWaitTimeout);
  // Pings received from the client (each answered automatically) and pongs received.
  std::size_t pings_received() const;
  std::size_t pongs_received() const;
  void wait_for_pong(std::size_t count = 1, std::chrono::milliseconds timeout = kWaitTimeout);

 private:
  std::shared_ptr<State> state_;
};

class TestServer {
 public:
  struct Options {
    // Serve HTTPS/WSS with a self-signed certificate made at start (CN localhost, names
    // localhost and 127.0.0.1); clients trust certificate_pem().
    bool tls = false;
  };

  TestServer();
  explicit TestServer(Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "http://127.0.0.1:<port>" + path (https with TLS).
  std::string http_url(std::string_view path = "/") const;
  // "ws://127.0.0.1:<port>" + path (wss with TLS).
  std::string ws_url(std::string_view path = "/") const;
  // The PEM certificate in TLS mode, else empty.
  const std::string& certificate_pem() const;

  void set_http_handler(HttpHandler handler);
  void set_upgrade_handler(UpgradeHandler handler);
  // Refuses every upgrade with this status (shorthand for set_upgrade_handler).
  void refuse_upgrades(unsigned status, std::string body = {});

  // HTTP requests received so far (refused upgrades included), in order.
  std::vector<HttpRequest> requests() const;
  // The next request not yet taken by wait_for_request.
  HttpRequest wait_for_request(std::chrono::milliseconds timeout = kWaitTimeout);

  // Accepted WebSocket connections so far, in order.
  std::vector<std::shared_ptr<WsConnection>> connections() const;
  // The next connection not yet taken by wait_for_connection.
  std::shared_ptr<WsConnection> wait_for_connection(
      std::chrono::milliseconds timeout = kWaitTimeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace peers
