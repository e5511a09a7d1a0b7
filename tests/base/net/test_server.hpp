#pragma once
// A small Beast server for the network tests: its own thread and io_context, 127.0.0.1, port 0.
// Each accepted connection runs the test's handler coroutine (after the TLS handshake for a
// TLS server). Also: a self-signed certificate made at run time, and a helper that runs a
// client coroutine to completion on a private io_context.
//
// The server and the helpers handlers use (HTTP reads and writes, the server side of a
// WebSocket) are compiled once, in test_server.cpp, for the plain and the TLS stream: the test
// units only await them, so none of them instantiates Beast's HTTP or WebSocket operations.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>  // frame_type (its operations are compiled in test_server.cpp)
#include <openssl/evp.h>

namespace net_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Plain = beast::tcp_stream;
using Secure = beast::ssl_stream<beast::tcp_stream>;
using error_code = boost::system::error_code;

inline auto use_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }
// The completion token of use_ec.
using UseEc = decltype(use_ec(std::declval<error_code&>()));

class Server {
 public:
  using PlainHandler = std::function<asio::awaitable<void>(Plain&)>;
  using SecureHandler = std::function<asio::awaitable<void>(Secure&)>;

  explicit Server(PlainHandler handler);
  Server(std::shared_ptr<asio::ssl::context> tls, SecureHandler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  unsigned short port() const { return port_; }
  std::string url(std::string_view scheme, std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  int accepted() const { return accepted_.load(); }
  asio::io_context& context() { return ioc_; }

  // A one-shot gate: handlers wait for it, the test opens it from any thread.
  asio::awaitable<void> wait_gate();
  void open_gate();

 private:
  void start();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(tcp::socket socket);

  asio::io_context ioc_;
  asio::steady_timer gate_{ioc_, asio::steady_timer::time_point::max()};
  bool gate_open_ = false;
  tcp::acceptor acceptor_{ioc_};
  std::shared_ptr<asio::ssl::context> tls_;
  PlainHandler plain_;
  SecureHandler secure_;
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// ---- handler helpers (for S = Plain and S = Secure) ----

template <class S>
asio::awaitable<std::optional<http::request<http::string_body>>> read_request(S& s, beast::flat_buffer& buffer);

template <class S>
asio::awaitable<void> respond(S& s, unsigned status, std::string body, std::string header = {},
                              std::string value = {});

template <class S>
asio::awaitable<void> write_raw(S& s, std::string_view bytes);

// Reads until the peer goes away, answering nothing.
template <class S>
asio::awaitable<void> hold_open(S& s);

// The server's side of a WebSocket connection over S: Beast's stream, with the operations the
// handlers use (each completes through use_ec).
template <class S>
class WsStream {
 public:
  explicit WsStream(S&& stream);
  ~WsStream();
  WsStream(const WsStream&) = delete;
  WsStream& operator=(const WsStream&) = delete;

  // The TCP stream under the connection (beast::get_lowest_layer finds it).
  Plain& next_layer();

  asio::awaitable<void> async_accept(const http::request<http::string_body>& req, UseEc token);
  asio::awaitable<std::size_t> async_read(beast::flat_buffer& buffer, UseEc token);
  asio::awaitable<std::size_t> async_write(asio::const_buffer data, UseEc token);
  asio::awaitable<void> async_ping(const websocket::ping_data& payload, UseEc token);
  asio::awaitable<void> async_close(const websocket::close_reason& reason, UseEc token);

  bool got_text() const;
  void text(bool value);
  const websocket::close_reason& reason() const;
  void control_callback(std::function<void(websocket::frame_type, beast::string_view)> callback);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads the upgrade request and accepts it; nothing when either fails. `request` receives the
// upgrade request when given.
template <class S>
asio::awaitable<std::unique_ptr<WsStream<S>>> accept_websocket(S& s, http::request<http::string_body>* request = nullptr);

// ---- a self-signed certificate ----

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// subject_alt_names in OpenSSL's form, e.g. "DNS:localhost,IP:127.0.0.1".
TestCert make_cert(const std::string& subject_alt_names);

std::shared_ptr<asio::ssl::context> server_tls(const TestCert& cert);

// ---- running client code ----

// Runs `task` on a private io_context with `threads` threads; throws when it has not finished
// within `guard` (a hang is a failure, not a wait).
template <class T>
T run(asio::awaitable<T> task, int threads = 1, std::chrono::seconds guard = std::chrono::seconds(10)) {
  asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run_for(guard); });
  ioc.run_for(guard);
  for (auto& t : extra) t.join();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("client task did not finish in time");
  return std::move(*out);
}

}  // namespace net_test
