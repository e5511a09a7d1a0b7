#pragma once
// WebSocket client (RFC 6455) over plain TCP (ws) or TLS (wss).
//
// The connection reads continuously in the background, so pings from the peer are answered
// and its close frame is seen whether or not a read() is waiting; messages wait (one read
// ahead) until read() takes them. One task reads; any number of tasks write: sends, pings and
// the close are queued and go out one at a time, each within its own time limit (which counts
// the wait in the queue).
//
// Cancellation (the caller's cancellation slot, e.g. through `||` of awaitable operators):
// a cancelled read() just stops waiting — no message is lost and the connection goes on, so a
// read can be raced against timers. A cancelled connect, send, ping or close tears the whole
// connection down at once (a half-written frame leaves nothing to go on with) and ends with
// ErrorKind::Cancelled. Dropping the WebSocket closes the connection without a closing
// handshake.
//
// The methods may be called from different tasks and threads at the same time (one reader);
// share the object (e.g. through a shared_ptr) to hand a write side to other tasks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/net/error.hpp"
#include "base/net/http.hpp"

namespace base::net {

struct WsCloseInfo {
  std::uint16_t code = 0;   // 0 when the close frame carried no code
  std::string reason;
  bool operator==(const WsCloseInfo&) const = default;
};

// "code 4001, reason \"evicted\"", "code 1000", "no code".
std::string describe_close(const WsCloseInfo& info);

struct WsMessage {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;         // the payload of a text or binary message
  WsCloseInfo close;        // for Close: what the peer sent
};

enum class WsControl { Ping, Pong };

struct WsConnectOptions {
  Headers headers;  // extra handshake headers, e.g. Authorization, x-korvel-protocol
  std::chrono::milliseconds timeout{30'000};  // resolve, connect, TLS and upgrade together
  std::shared_ptr<TlsContext> tls;            // null: the system trust store
  std::size_t max_message_bytes = 64 * 1024 * 1024;
  // Pings and pongs from the peer, from the first frame on (see set_control_handler).
  std::function<void(WsControl, std::string_view payload)> on_control;
};

class WebSocket {
 public:
  // A refused upgrade ends with ErrorKind::HttpStatus and `http_status` set (text
  // "HTTP 403 Forbidden"); a malformed URL with InvalidUrl, a bad header with InvalidRequest.
  static boost::asio::awaitable<std::expected<WebSocket, Error>> connect(std::string url,
                                                                         WsConnectOptions options = {});

  WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();  // aborts the connection

  // The next message. A close frame from the peer arrives as Kind::Close (the client answers it);
  // the end of the connection without one is ErrorKind::Closed ("websocket read: stream
  // ended"). After either, read() fails with ErrorKind::Closed. One reader at a time.
  boost::asio::awaitable<std::expected<WsMessage, Error>> read();

  // Writes wait their turn, then go out; the limit covers both. A write still waiting when its
  // limit runs out fails alone; one caught half-way tears the connection down. Either way the
  // result is ErrorKind::Timeout ("websocket write timed out after 5000 ms").
  using Limit = std::chrono::milliseconds;
  static constexpr Limit default_write_limit{5'000};

  boost::asio::awaitable<std::expected<void, Error>> send_text(std::string text, Limit limit = default_write_limit);
  boost::asio::awaitable<std::expected<void, Error>> send_binary(std::string data, Limit limit = default_write_limit);
  boost::asio::awaitable<std::expected<void, Error>> ping(std::string payload = {}, Limit limit = default_write_limit);
  // Sends a close frame and waits for the peer's answer, which read() then returns as
  // Kind::Close (after any message already read ahead; messages the peer sends after our close
  // frame may be dropped). Past the limit the connection is torn down.
  boost::asio::awaitable<std::expected<void, Error>> close(std::uint16_t code, std::string reason = {},
                                                           Limit limit = Limit(15'000));

  // Called on the connection's strand for every ping and pong received from then on; must be
  // quick. A throw is swallowed.
  void set_control_handler(std::function<void(WsControl, std::string_view payload)> handler);

  // Tears the connection down at once, from any thread. Pending operations end with
  // ErrorKind::Closed.
  void abort();

  bool valid() const { return impl_ != nullptr; }
  // The close frame the peer sent, once one has arrived.
  std::optional<WsCloseInfo> peer_close() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::net
