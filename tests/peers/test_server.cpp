#include "peers/test_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "peers/test_server_stream.hpp"
#include "peers/tls_cert.hpp"

namespace peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct Outgoing {
  enum Kind { Text, Ping, Close, Drop } kind;
  std::string data;
  std::uint16_t code = 0;
};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Exceptions inside the server's tasks end only that task.
void spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}

template <class Body>
HttpRequest to_record(const http::request<Body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& field : req) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = req.body();
  return out;
}

template <class Rep, class Period, class Pred>
bool wait_until_ready(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      std::chrono::duration<Rep, Period> timeout, Pred pred) {
  return cv.wait_for(lock, timeout, pred);
}

}  // namespace

// ---- requests and responses ----

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

HttpResponse HttpResponse::text(std::string body, unsigned status, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::json(const nlohmann::json& body, unsigned status) {
  return text(body.dump(), status, "application/json");
}

HttpResponse HttpResponse::no_reply() {
  HttpResponse r;
  r.action = Action::NoReply;
  return r;
}

HttpResponse HttpResponse::drop() {
  HttpResponse r;
  r.action = Action::Drop;
  return r;
}

// ---- WebSocket connection (the test's side) ----

struct WsConnection::State {
  HttpRequest request;
  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> frames;
  std::size_t cursor = 0;
  std::optional<CloseInfo> closed;
  std::size_t pings = 0;
  std::size_t pongs = 0;
  // Hands an outgoing operation to the server's thread; empty once the connection or the
  // server has ended.
  std::function<void(Outgoing)> sender;

  void send(Outgoing op) {
    std::lock_guard lock(m);
    if (sender && !closed) sender(std::move(op));
  }
};

WsConnection::WsConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

const HttpRequest& WsConnection::request() const { return state_->request; }

std::vector<std::string> WsConnection::frames() const {
  std::lock_guard lock(state_->m);
  return state_->frames;
}

std::string WsConnection::wait_for_frame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->m);
  auto& s = *state_;
  if (!wait_until_ready(s.cv, lock, timeout, [&] { return s.cursor < s.frames.size() || s.closed; }) ||
      s.cursor >= s.frames.size()) {
    if (s.closed) {
      throw WaitTimeout(fmt::format("the WebSocket connection ended ({} {}) before a frame came",
                                    s.closed->code, s.closed->reason));
    }
    throw WaitTimeout(fmt::format("no WebSocket frame within {} ms", timeout.count()));
  }
  return s.frames[s.cursor++];
}

nlohmann::json WsConnection::wait_for_json(std::chrono::milliseconds timeout) {
  auto text = wait_for_frame(timeout);
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) throw WaitTimeout("the WebSocket frame is not JSON: " + text);
  return value;
}

void WsConnection::send_text(std::string text) {
  state_->send(Outgoing{Outgoing::Text, std::move(text)});
}

void WsConnection::send_ping(std::string payload) {
  state_->send(Outgoing{Outgoing::Ping, std::move(payload)});
}

void WsConnection::close(std::uint16_t code, std::string reason) {
  state_->send(Outgoing{Outgoing::Close, std::move(reason), code});
}

void WsConnection::drop() { state_->send(Outgoing{Outgoing::Drop, {}}); }

bool WsConnection::is_open() const {
  std::lock_guard lock(state_->m);
  return !state_->closed.has_value();
}

CloseInfo WsConnection::wait_for_close(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->m);
  auto& s = *state_;
  if (!wait_until_ready(s.cv, lock, timeout, [&] { return s.closed.has_value(); })) {
    throw WaitTimeout(fmt::format("the WebSocket connection did not end within {} ms",
                                  timeout.count()));
  }
  return *s.closed;
}

std::size_t WsConnection::pings_received() const {
  std::lock_guard lock(state_->m);
  return state_->pings;
}

std::size_t WsConnection::pongs_received() const {
  std::lock_guard lock(state_->m);
  return state_->pongs;
}

void WsConnection::wait_for_pong(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->m);
  auto& s = *state_;
  if (!wait_until_ready(s.cv, lock, timeout, [&] { return s.pongs >= count; })) {
    throw WaitTimeout(fmt::format("{} pong(s) did not come within {} ms", count, timeout.count()));
  }
}

// ---- the server ----

struct TestServer::Impl {
  Options options;
  TlsCertificate certificate;
  std::unique_ptr<ssl::context> ssl_ctx;
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex m;
  std::condition_variable cv;
  HttpHandler http_handler;
  UpgradeHandler upgrade_handler;
  std::vector<HttpRequest> requests;
  std::size_t request_cursor = 0;
  std::vector<std::shared_ptr<WsConnection>> connections;
  std::vector<std::shared_ptr<WsConnection::State>> states;
  std::size_t connection_cursor = 0;

  void record_request(HttpRequest request) {
    std::lock_guard lock(m);
    requests.push_back(std::move(request));
    cv.notify_all();
  }

  HttpResponse answer(const HttpRequest& request) {
    HttpHandler handler;
    {
      std::lock_guard lock(m);
      handler = http_handler;
    }
    if (!handler) return HttpResponse::text("", 404);
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return HttpResponse::text(std::string("handler failed: ") + e.what(), 500);
    } catch (...) {
      return HttpResponse::text("handler failed", 500);
    }
  }

  std::optional<HttpResponse> decide_upgrade(const HttpRequest& request) {
    UpgradeHandler handler;
    {
      std::lock_guard lock(m);
      handler = upgrade_handler;
    }
    if (!handler) return std::nullopt;
    try {
      return handler(request);
    } catch (...) {
      return HttpResponse::text("upgrade handler failed", 500);
    }
  }

  void add_connection(std::shared_ptr<WsConnection::State> state) {
    std::lock_guard lock(m);
    states.push_back(state);
    connections.push_back(std::make_shared<WsConnection>(std::move(state)));
    cv.notify_all();
  }
};

namespace {

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(AnyStream stream, std::shared_ptr<WsConnection::State> state)
      : ws_(std::move(stream)), state_(std::move(state)) {}

  asio::awaitable<void> run(TestServer::Impl* server, http::request<http::string_body> req) {
    auto self = shared_from_this();
    std::string protocol;
    if (auto offered = req[http::field::sec_websocket_protocol]; !offered.empty()) {
      protocol = std::string(offered.substr(0, offered.find(',')));
      protocol.erase(0, protocol.find_first_not_of(" \t"));
      protocol.erase(protocol.find_last_not_of(" \t") + 1);
    }
    ws_.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
      if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
    }));
    std::weak_ptr<WsConnection::State> weak_state = state_;
    ws_.control_callback([weak_state](websocket::frame_type kind, beast::string_view) {
      auto state = weak_state.lock();
      if (!state) return;
      std::lock_guard lock(state->m);
      if (kind == websocket::frame_type::ping) ++state->pings;
      if (kind == websocket::frame_type::pong) ++state->pongs;
      state->cv.notify_all();
    });

    auto [ec] = co_await ws_.async_accept(req, kTuple);
    if (ec) co_return;

    {
      std::weak_ptr<WsSession> weak = self;
      auto ex = ws_.get_executor();
      std::lock_guard lock(state_->m);
      state_->sender = [weak, ex](Outgoing op) {
        asio::post(ex, [weak, op = std::move(op)]() mutable {
          if (auto session = weak.lock()) session->enqueue(std::move(op));
        });
      };
    }
    server->add_connection(state_);

    for (;;) {
      beast::flat_buffer buffer;
      auto [read_ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (read_ec == websocket::error::closed) {
        finish(peer_reason());
      } else if (read_ec && !(close_sent_ && read_ec == asio::error::operation_aborted)) {
        finish(CloseInfo{1006, {}});
      }
      // A close of ours cancels the read; the close itself records the answer.
      if (read_ec) break;
      std::lock_guard lock(state_->m);
      state_->frames.push_back(beast::buffers_to_string(buffer.data()));
      state_->cv.notify_all();
    }
  }

  void enqueue(Outgoing op) {
    queue_.push_back(std::move(op));
    if (writing_) return;
    writing_ = true;
    spawn(ws_.get_executor(), drain(shared_from_this()));
  }

 private:
  static asio::awaitable<void> drain(std::shared_ptr<WsSession> self) {
    while (!self->queue_.empty()) {
      Outgoing op = std::move(self->queue_.front());
      self->queue_.pop_front();
      beast::error_code ec;
      switch (op.kind) {
        case Outgoing::Text:
          self->ws_.text(true);
          co_await self->ws_.async_write(asio::buffer(op.data),
                                         asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Outgoing::Ping:
          co_await self->ws_.async_ping(
              websocket::ping_data(op.data.data(), std::min<std::size_t>(op.data.size(), 125)),
              asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Outgoing::Close: {
          websocket::close_reason reason(op.code);
          reason.reason = beast::string_view(op.data).substr(0, 123);
          self->close_sent_ = true;
          co_await self->ws_.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
          self->finish(ec ? CloseInfo{1006, {}} : self->peer_reason());
          break;
        }
        case Outgoing::Drop:
          self->ws_.next_layer().lowest().socket().close(ec);
          ec = asio::error::connection_aborted;
          break;
      }
      if (ec) self->queue_.clear();
    }
    self->writing_ = false;
  }

  // The peer's close frame; one without a code reads as 1005 (no status received).
  CloseInfo peer_reason() const {
    std::uint16_t code = ws_.reason().code;
    return CloseInfo{code == 0 ? std::uint16_t{1005} : code,
                     std::string(ws_.reason().reason.c_str())};
  }

  // Records how the connection ended (the first report wins) and stops further sends.
  void finish(CloseInfo info) {
    std::lock_guard lock(state_->m);
    if (!state_->closed) state_->closed = std::move(info);
    state_->sender = nullptr;
    state_->cv.notify_all();
  }

  websocket::stream<AnyStream> ws_;
  bool close_sent_ = false;
  std::shared_ptr<WsConnection::State> state_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
};

asio::awaitable<bool> send_response(AnyStream& stream, unsigned version, const HttpResponse& res,
                                    bool keep_alive) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(res.status);
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  out.body() = res.body;
  out.keep_alive(keep_alive);
  // A handler that names chunked transfer gets its body sent in chunks, without a length.
  if (beast::iequals(out[http::field::transfer_encoding], "chunked"))
    out.chunked(true);
  else
    out.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, out, kTuple);
  co_return !ec;
}

asio::awaitable<void> http_session(TestServer::Impl* server, AnyStream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    HttpRequest record = to_record(req);

    if (websocket::is_upgrade(req)) {
      auto refusal = server->decide_upgrade(record);
      if (!refusal) {
        auto state = std::make_shared<WsConnection::State>();
        state->request = std::move(record);
        auto session = std::make_shared<WsSession>(std::move(stream), std::move(state));
        co_await session->run(server, std::move(req));
        co_return;
      }
      server->record_request(std::move(record));
      co_await send_response(stream, req.version(), *refusal, false);
      break;
    }

    HttpResponse res = server->answer(record);
    server->record_request(std::move(record));
    if (res.action == HttpResponse::Action::Drop) break;
    if (res.action == HttpResponse::Action::NoReply) {
      // Hold the connection until the server stops.
      asio::steady_timer forever(stream.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(kTuple);
      break;
    }
    bool keep_alive = req.keep_alive();
    if (!co_await send_response(stream, req.version(), res, keep_alive) || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.lowest().socket().close(ignored);
}

asio::awaitable<void> tls_session(TestServer::Impl* server, tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *server->ssl_ctx);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await http_session(server, AnyStream(std::move(stream)));
}

asio::awaitable<void> accept_loop(TestServer::Impl* server) {
  for (;;) {
    auto [ec, socket] = co_await server->acceptor->async_accept(kTuple);
    if (ec) co_return;
    auto ex = server->ioc->get_executor();
    if (server->ssl_ctx) {
      spawn(ex, tls_session(server, std::move(socket)));
    } else {
      spawn(ex, http_session(server, AnyStream(beast::tcp_stream(std::move(socket)))));
    }
  }
}

}  // namespace

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    impl_->certificate = make_self_signed_certificate();
    impl_->ssl_ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->ssl_ctx->use_certificate_chain(asio::buffer(impl_->certificate.certificate_pem));
    impl_->ssl_ctx->use_private_key(asio::buffer(impl_->certificate.private_key_pem),
                                    ssl::context::pem);
  }
  impl_->ioc = std::make_unique<asio::io_context>(1);
  impl_->acceptor = std::make_unique<tcp::acceptor>(
      *impl_->ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->port = impl_->acceptor->local_endpoint().port();
  spawn(impl_->ioc->get_executor(), accept_loop(impl_.get()));
  impl_->thread = std::thread([ioc = impl_->ioc.get()] { ioc->run(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(impl_->m);
    for (auto& state : impl_->states) {
      std::lock_guard state_lock(state->m);
      state->sender = nullptr;
    }
  }
  impl_->ioc->stop();
  impl_->thread.join();
  impl_->acceptor.reset();
  impl_->ioc.reset();  // ends every session
  // Connections the test still holds report that they ended.
  std::lock_guard lock(impl_->m);
  for (auto& state : impl_->states) {
    std::lock_guard state_lock(state->m);
    if (!state->closed) state->closed = CloseInfo{1006, {}};
    state->cv.notify_all();
  }
}

std::uint16_t TestServer::port() const { return impl_->port; }

bool TestServer::tls() const { return impl_->options.tls; }

std::string TestServer::http_url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls() ? "https" : "http", port(), path);
}

std::string TestServer::ws_url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls() ? "wss" : "ws", port(), path);
}

const std::string& TestServer::certificate_pem() const {
  return impl_->certificate.certificate_pem;
}

void TestServer::set_http_handler(HttpHandler handler) {
  std::lock_guard lock(impl_->m);
  impl_->http_handler = std::move(handler);
}

void TestServer::set_upgrade_handler(UpgradeHandler handler) {
  std::lock_guard lock(impl_->m);
  impl_->upgrade_handler = std::move(handler);
}

void TestServer::refuse_upgrades(unsigned status, std::string body) {
  set_upgrade_handler([status, body](const HttpRequest&) -> std::optional<HttpResponse> {
    return HttpResponse::text(body, status);
  });
}

std::vector<HttpRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

HttpRequest TestServer::wait_for_request(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->m);
  auto& s = *impl_;
  if (!s.cv.wait_for(lock, timeout, [&] { return s.request_cursor < s.requests.size(); })) {
    throw WaitTimeout(fmt::format("no HTTP request within {} ms", timeout.count()));
  }
  return s.requests[s.request_cursor++];
}

std::vector<std::shared_ptr<WsConnection>> TestServer::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->connections;
}

std::shared_ptr<WsConnection> TestServer::wait_for_connection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->m);
  auto& s = *impl_;
  if (!s.cv.wait_for(lock, timeout, [&] { return s.connection_cursor < s.connections.size(); })) {
    throw WaitTimeout(fmt::format("no WebSocket connection within {} ms", timeout.count()));
  }
  return s.connections[s.connection_cursor++];
}

}  // namespace peers
