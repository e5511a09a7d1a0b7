#include "base/net/websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "test_server.hpp"

namespace base::net {
namespace {

using namespace net_test;
using namespace std::chrono_literals;
using Kind = WsMessage::Kind;

// Echoes every message; the first message sent reports the upgrade request's custom headers.
asio::awaitable<void> echo_ws(Plain& s) {
  http::request<http::string_body> req;
  auto ws = co_await accept_websocket(s, &req);
  if (!ws) co_return;
  error_code ec;
  const std::string hello = fmt::format("auth={} protocol={}", std::string(req["Authorization"]),
                                        std::string(req["x-korvel-protocol"]));
  co_await ws->async_write(asio::buffer(hello), use_ec(ec));
  for (;;) {
    beast::flat_buffer b;
    co_await ws->async_read(b, use_ec(ec));
    if (ec) co_return;
    ws->text(ws->got_text());
    std::string reply = (ws->got_text() ? "echo:" : "") + beast::buffers_to_string(b.data());
    co_await ws->async_write(asio::buffer(reply), use_ec(ec));
    if (ec) co_return;
  }
}

TEST(NetWebSocket, RoundTripWithHandshakeHeaders) {
  Server server(echo_ws);
  auto r = run([&]() -> asio::awaitable<std::expected<std::vector<WsMessage>, Error>> {
    WsConnectOptions options;
    options.headers = {{"Authorization", "Bearer tok"}, {"x-korvel-protocol", "uipacuk-puukd-p4"}};
    auto ws = co_await WebSocket::connect(server.url("ws", "/ws/companion/"), options);
    if (!ws) co_return std::unexpected(ws.error());
    std::vector<WsMessage> got;
    for (auto step : {0, 1, 2}) {
      if (step == 1) {
        if (auto sent = co_await ws->send_text(R"({"type":"ping"})"); !sent) co_return std::unexpected(sent.error());
      }
      if (step == 2) {
        if (auto sent = co_await ws->send_binary(std::string("\x00\x01\xff", 3)); !sent) co_return std::unexpected(sent.error());
      }
      auto m = co_await ws->read();
      if (!m) co_return std::unexpected(m.error());
      got.push_back(*m);
    }
    if (auto closed = co_await ws->close(1000); !closed) co_return std::unexpected(closed.error());
    co_return got;
  }());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].kind, Kind::Text);
  EXPECT_EQ((*r)[0].data, "auth=Bearer tok protocol=uipacuk-puukd-p4");
  EXPECT_EQ((*r)[1].data, R"(echo:{"type":"ping"})");
  EXPECT_EQ((*r)[2].kind, Kind::Binary);
  EXPECT_EQ((*r)[2].data, std::string("\x00\x01\xff", 3));
}

// A connection opened by a task on a strand (an executor that is not a context's own) runs on a
// strand of that executor and works as any other, with several threads running the context.
TEST(NetWebSocket, ATaskOnAStrandConnectsWritesAndReads) {
  Server server(echo_ws);
  auto r = run(
      [&]() -> asio::awaitable<std::expected<std::vector<std::string>, Error>> {
        auto on_strand = [&]() -> asio::awaitable<std::expected<std::vector<std::string>, Error>> {
          auto ws = co_await WebSocket::connect(server.url("ws"));
          if (!ws) co_return std::unexpected(ws.error());
          std::vector<std::string> got;
          for (const char* text : {"", "a", "b"}) {
            if (*text) {
              if (auto sent = co_await ws->send_text(text); !sent) co_return std::unexpected(sent.error());
            }
            auto m = co_await ws->read();
            if (!m) co_return std::unexpected(m.error());
            got.push_back(m->data);
          }
          co_return got;
        };
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        auto task = asio::co_spawn(strand, on_strand(), asio::use_awaitable);
        co_return co_await std::move(task);
      }(),
      4);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::string>{"auth= protocol=", "echo:a", "echo:b"}));
}

TEST(NetWebSocket, PeerCloseCodeAndReasonAreReported) {
  Server server([](Plain& s) -> asio::awaitable<void> {
    auto ws = co_await accept_websocket(s);
    if (!ws) co_return;
    error_code ec;
    co_await ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "evicted"), use_ec(ec));
  });
  auto r = run([&]() -> asio::awaitable<std::pair<std::expected<WsMessage, Error>, std::optional<WsCloseInfo>>> {
    auto ws = co_await WebSocket::connect(server.url("ws"));
    if (!ws) co_return std::pair{std::expected<WsMessage, Error>(std::unexpected(ws.error())), std::nullopt};
    auto m = co_await ws->read();
    auto again = co_await ws->read();
    EXPECT_FALSE(again);
    co_return std::pair{m, ws->peer_close()};
  }());
  ASSERT_TRUE(r.first) << r.first.error().message;
  EXPECT_EQ(r.first->kind, Kind::Close);
  EXPECT_EQ(r.first->close, (WsCloseInfo{4001, "evicted"}));
  EXPECT_EQ(r.second, (WsCloseInfo{4001, "evicted"}));
  EXPECT_EQ(describe_close(r.first->close), "code 4001, reason \"evicted\"");
  EXPECT_EQ(describe_close({}), "no code");
}

TEST(NetWebSocket, ClientCloseReachesThePeer) {
  std::promise<std::pair<int, std::string>> seen;
  Server server([&](Plain& s) -> asio::awaitable<void> {
    auto ws = co_await accept_websocket(s);
    if (!ws) co_return;
    beast::flat_buffer b;
    error_code ec;
    co_await ws->async_read(b, use_ec(ec));
    const auto& reason = ws->reason();
    seen.set_value({ec == websocket::error::closed ? static_cast<int>(reason.code) : -1,
                    std::string(reason.reason.data(), reason.reason.size())});
  });
  auto r = run([&]() -> asio::awaitable<std::expected<void, Error>> {
    auto ws = co_await WebSocket::connect(server.url("ws"));
    if (!ws) co_return std::unexpected(ws.error());
    co_return co_await ws->close(4000, "bye");
  }());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(seen.get_future().get(), std::make_pair(4000, std::string("bye")));
}

TEST(NetWebSocket, PingsAreAnsweredAndPongsReported) {
  Server server([](Plain& s) -> asio::awaitable<void> {
    auto ws = co_await accept_websocket(s);
    if (!ws) co_return;
    std::string pong;
    ws->control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    error_code ec;
    co_await ws->async_ping(websocket::ping_data("s1"), use_ec(ec));
    co_await ws->async_write(asio::buffer(std::string("hello")), use_ec(ec));
    beast::flat_buffer b;
    co_await ws->async_read(b, use_ec(ec));  // the client's pong and ping come before this message
    const std::string reply = "server saw pong " + pong;
    co_await ws->async_write(asio::buffer(reply), use_ec(ec));
    co_await ws->async_read(b, use_ec(ec));
  });
  std::vector<std::pair<WsControl, std::string>> controls;
  auto r = run([&]() -> asio::awaitable<std::expected<std::string, Error>> {
    WsConnectOptions options;
    options.on_control = [&](WsControl kind, std::string_view payload) { controls.emplace_back(kind, payload); };
    auto ws = co_await WebSocket::connect(server.url("ws"), options);
    if (!ws) co_return std::unexpected(ws.error());
    auto hello = co_await ws->read();
    if (!hello) co_return std::unexpected(hello.error());
    if (auto p = co_await ws->ping("p1"); !p) co_return std::unexpected(p.error());
    if (auto sent = co_await ws->send_text("report"); !sent) co_return std::unexpected(sent.error());
    auto reply = co_await ws->read();
    if (!reply) co_return std::unexpected(reply.error());
    co_await ws->close(1000);
    co_return reply->data;
  }());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "server saw pong s1");
  EXPECT_EQ(controls, (std::vector<std::pair<WsControl, std::string>>{{WsControl::Ping, "s1"}, {WsControl::Pong, "p1"}}));
}

TEST(NetWebSocket, RefusedUpgradeCarriesTheStatus) {
  for (unsigned status : {403u, 500u}) {
    SCOPED_TRACE(status);
    Server server([status](Plain& s) -> asio::awaitable<void> {
      beast::flat_buffer b;
      if (co_await read_request(s, b)) co_await respond(s, status, "no");
    });
    auto r = run(WebSocket::connect(server.url("ws")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::HttpStatus);
    EXPECT_EQ(r.error().http_status, status);
    EXPECT_EQ(r.error().message, status_line_text(status));
  }
}

TEST(NetWebSocket, GarbageHandshakeAnswerIsAProtocolFailureNotAStatus) {
  for (std::string_view answer : {"garbage\r\n\r\n", "HTTP/1.1 abc Nope\r\n\r\n", "\x16\x03\x01\x02\x05hello"}) {
    SCOPED_TRACE(answer);
    Server server([answer](Plain& s) -> asio::awaitable<void> {
      beast::flat_buffer b;
      if (co_await read_request(s, b)) co_await write_raw(s, answer);
    });
    auto r = run(WebSocket::connect(server.url("ws")));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().kind, ErrorKind::HttpStatus);
    EXPECT_EQ(r.error().http_status, 0u);
    EXPECT_TRUE(r.error().message.starts_with("websocket handshake: ")) << r.error().message;
  }
}

TEST(NetWebSocket, RejectsBadAddressesAndHeaderValues) {
  auto plain_http = run(WebSocket::connect("http://127.0.0.1:1/"));
  ASSERT_FALSE(plain_http);
  EXPECT_EQ(plain_http.error().kind, ErrorKind::InvalidUrl);
  Server server(echo_ws);
  WsConnectOptions options;
  options.headers = {{"Authorization", std::string("Bearer a\x7f", 9)}};
  auto bad = run(WebSocket::connect(server.url("ws"), options));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidRequest);
  EXPECT_EQ(server.accepted(), 0);
}

TEST(NetWebSocket, EndOfStreamWithoutCloseFrame) {
  Server server([](Plain& s) -> asio::awaitable<void> {
    auto ws = co_await accept_websocket(s);
    if (ws) beast::get_lowest_layer(*ws).close();
  });
  auto r = run([&]() -> asio::awaitable<std::expected<WsMessage, Error>> {
    auto ws = co_await WebSocket::connect(server.url("ws"));
    if (!ws) co_return std::unexpected(ws.error());
    co_return co_await ws->read();
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Closed);
}

TEST(NetWebSocket, CancellingAHangingConnectEndsItAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<asio::any_io_executor> client;
  asio::steady_timer* stop = nullptr;
  Server server([&](Plain& s) -> asio::awaitable<void> {
    beast::flat_buffer b;
    if (!co_await read_request(s, b)) co_return;
    asio::post(*client, [&] { stop->cancel(); });  // the stop arrives while the upgrade hangs
    co_await hold_open(s);
  });
  auto r = run([&]() -> asio::awaitable<std::size_t> {
    client = co_await asio::this_coro::executor;
    asio::steady_timer stop_timer(*client, asio::steady_timer::time_point::max());
    stop = &stop_timer;
    WsConnectOptions options;
    options.timeout = 60s;  // the run guard (10 s) fails the test if the stop does not act
    error_code ec;
    auto which = co_await (WebSocket::connect(server.url("ws"), options) ||
                           stop->async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    co_return which.index();
  }());
  EXPECT_EQ(r, 1u);
}

TEST(NetWebSocket, ACancelledReadLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  Server server([&](Plain& s) -> asio::awaitable<void> {
    auto ws = co_await accept_websocket(s);
    if (!ws) co_return;
    co_await server.wait_gate();
    error_code ec;
    co_await ws->async_write(asio::buffer(std::string("one")), use_ec(ec));
    beast::flat_buffer b;
    co_await ws->async_read(b, use_ec(ec));
  });
  auto r = run([&]() -> asio::awaitable<std::expected<std::pair<std::size_t, std::string>, Error>> {
    auto ws = co_await WebSocket::connect(server.url("ws"));
    if (!ws) co_return std::unexpected(ws.error());
    asio::steady_timer already(co_await asio::this_coro::executor, asio::steady_timer::time_point::min());
    auto raced = co_await (ws->read() || already.async_wait(asio::use_awaitable));  // the timer wins
    server.open_gate();
    auto m = co_await ws->read();
    if (!m) co_return std::unexpected(m.error());
    co_await ws->close(1000);
    co_return std::pair{raced.index(), m->data};
  }());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->first, 1u);
  EXPECT_EQ(r->second, "one");
}

TEST(NetWebSocket, CloseWhileAnotherTaskReads) {
  Server server(echo_ws);
  auto r = run([&]() -> asio::awaitable<std::expected<std::vector<WsMessage>, Error>> {
    auto ex = co_await asio::this_coro::executor;
    auto ws = co_await WebSocket::connect(server.url("ws"));
    if (!ws) co_return std::unexpected(ws.error());
    std::vector<WsMessage> seen;
    asio::experimental::concurrent_channel<void(error_code)> reader_done(ex, 1);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await ws->read();
        if (!m) {
          ADD_FAILURE() << m.error().message;
          break;
        }
        seen.push_back(*m);
        if (m->kind == Kind::Close) break;
      }
      reader_done.try_send(error_code{});
    }, asio::detached);
    if (auto closed = co_await ws->close(1000, "done"); !closed) co_return std::unexpected(closed.error());
    error_code ec;
    co_await reader_done.async_receive(use_ec(ec));
    co_return seen;
  }());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->back().kind, Kind::Close);
  EXPECT_EQ(r->back().close.code, 1000);  // the peer's answer (Beast echoes the code only)
}

// The peer's close frame waits, already read, behind two messages the application has not taken
// yet, when our close starts and the application then reads. The close reads the answer itself;
// a read begun beside it used to take the buffered frame, and the two then waited for each other
// until the close's limit. With and without a listener for pings and pongs.
TEST(NetWebSocket, CloseEndsPromptlyWhenThePeersAnswerIsAlreadyBuffered) {
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "with a control handler" : "without a control handler");
    std::atomic<bool> written{false};
    Server server([&](Plain& s) -> asio::awaitable<void> {
      auto ws = co_await accept_websocket(s);
      if (!ws) co_return;
      // "one", "two" and a close frame (4001, "bye") in one write, then the end of our side, as a
      // peer that closes does.
      co_await write_raw(ws->next_layer(), std::string_view("\x81\x03one\x81\x03two\x88\x05\x0f\xa1" "bye"));
      error_code ignored;
      ws->next_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
      written = true;
      co_await hold_open(ws->next_layer());
    });
    auto r = run([&]() -> asio::awaitable<std::expected<std::vector<WsMessage>, Error>> {
      auto ex = co_await asio::this_coro::executor;
      WsConnectOptions options;
      if (listening) options.on_control = [](WsControl, std::string_view) {};
      auto connected = co_await WebSocket::connect(server.url("ws"), std::move(options));
      if (!connected) co_return std::unexpected(connected.error());
      auto ws = std::make_shared<WebSocket>(std::move(*connected));
      // Let the connection read everything ahead: "one" waits to be taken, "two" behind it, and
      // the close frame stays in the read buffer.
      asio::steady_timer pause(ex);
      while (!written) {
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      pause.expires_after(100ms);
      co_await pause.async_wait(asio::use_awaitable);
      // Our close is under way before the read below lets the connection read on.
      auto closed = std::make_shared<std::optional<std::expected<void, Error>>>();
      asio::experimental::concurrent_channel<void(error_code)> close_done(ex, 1);
      asio::co_spawn(ex, [](std::shared_ptr<WebSocket> ws, auto closed, auto& done) -> asio::awaitable<void> {
        *closed = co_await ws->close(1000, {}, 3s);
        done.try_send(error_code{});
      }(ws, closed, close_done), asio::detached);
      co_await asio::post(ex, asio::use_awaitable);
      std::vector<WsMessage> seen;
      for (int i = 0; i < 3; ++i) {
        auto m = co_await ws->read();
        if (!m) co_return std::unexpected(m.error());
        seen.push_back(*m);
      }
      error_code ec;
      co_await close_done.async_receive(use_ec(ec));
      if (!**closed) co_return std::unexpected((*closed)->error());
      co_return seen;
    }());
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].data, "one");
    EXPECT_EQ((*r)[1].data, "two");
    EXPECT_EQ((*r)[2].kind, Kind::Close);
    EXPECT_EQ((*r)[2].close, (WsCloseInfo{4001, "bye"}));
  }
}

TEST(NetWebSocket, WriteTimeLimitTearsTheConnectionDown) {
  Server server([&](Plain& s) -> asio::awaitable<void> {
    auto ws = co_await accept_websocket(s);
    if (ws) co_await server.wait_gate();  // never reads
  });
  auto r = run([&]() -> asio::awaitable<std::pair<Error, Error>> {
    auto ws = co_await WebSocket::connect(server.url("ws"));
    if (!ws) co_return std::pair{ws.error(), ws.error()};
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 512; ++i) {
      auto sent = co_await ws->send_text(big, 100ms);
      if (!sent) {
        auto after = co_await ws->send_text("more");
        co_return std::pair{sent.error(), after ? Error{ErrorKind::Io, "sent"} : after.error()};
      }
    }
    co_return std::pair{Error{ErrorKind::Io, "never blocked"}, Error{ErrorKind::Io, ""}};
  }());
  server.open_gate();
  EXPECT_EQ(r.first.kind, ErrorKind::Timeout) << r.first.message;
  EXPECT_EQ(r.first.message, "websocket write timed out after 100 ms");
  EXPECT_NE(r.second.kind, ErrorKind::Io) << r.second.message;
}

// Eight tasks send at once from four threads; the server answers after the last message and
// closes at once, so the connection's end can reach the reader while the last writes are still
// completing: every send whose message arrived must report success.
TEST(NetWebSocket, ConcurrentSendersAreSerialised) {
  constexpr int senders = 8, per_sender = 25;
  Server server([&](Plain& s) -> asio::awaitable<void> {
    auto ws = co_await accept_websocket(s);
    if (!ws) co_return;
    std::map<int, int> next;
    int count = 0;
    bool ordered = true;
    error_code ec;
    while (count < senders * per_sender) {
      beast::flat_buffer b;
      co_await ws->async_read(b, use_ec(ec));
      if (ec) co_return;
      int who = -1, n = -1;
      if (std::sscanf(beast::buffers_to_string(b.data()).c_str(), "s%d:%d", &who, &n) != 2 || next[who] != n) ordered = false;
      next[who] = n + 1;
      ++count;
    }
    const std::string report = fmt::format("count={} ordered={}", count, ordered);
    co_await ws->async_write(asio::buffer(report), use_ec(ec));
  });
  // Shared with the senders, which may still be on their way out when the test task ends.
  struct Senders {
    explicit Senders(const asio::any_io_executor& ex) : finished(ex, senders) {}
    std::mutex mutex;
    std::vector<std::string> failures;
    asio::experimental::concurrent_channel<void(error_code)> finished;
  };
  auto r = run(
      [&]() -> asio::awaitable<std::expected<std::pair<std::string, std::vector<std::string>>, Error>> {
        auto ex = co_await asio::this_coro::executor;
        auto connected = co_await WebSocket::connect(server.url("ws"));
        if (!connected) co_return std::unexpected(connected.error());
        auto ws = std::make_shared<WebSocket>(std::move(*connected));
        auto state = std::make_shared<Senders>(ex);
        auto sender = [](std::shared_ptr<WebSocket> ws, std::shared_ptr<Senders> state, int who) -> asio::awaitable<void> {
          for (int n = 0; n < per_sender; ++n) {
            auto sent = co_await ws->send_text(fmt::format("s{}:{}:{}", who, n, std::string(who * 100, 'p')));
            if (!sent) {
              std::lock_guard lock(state->mutex);
              state->failures.push_back(fmt::format("s{}:{}: {}", who, n, sent.error().message));
            }
          }
          state->finished.try_send(error_code{});
        };
        for (int who = 0; who < senders; ++who) asio::co_spawn(ex, sender(ws, state, who), asio::detached);
        auto report = co_await ws->read();
        for (int i = 0; i < senders; ++i) {
          error_code ec;
          co_await state->finished.async_receive(use_ec(ec));
        }
        if (!report) co_return std::unexpected(report.error());
        std::lock_guard lock(state->mutex);
        co_return std::pair{report->data, state->failures};
      }(),
      4);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->first, fmt::format("count={} ordered=true", senders * per_sender));
  EXPECT_EQ(r->second, std::vector<std::string>{});
}

}  // namespace
}  // namespace base::net
