#include "peers/test_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "peers/tls_cert.hpp"

namespace peers {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A small blocking client over asynchronous operations, each bounded by a timeout.
template <class Stream>
class Client {
 public:
  template <class... Args>
  explicit Client(Args&&... args) : ws_(ioc_, std::forward<Args>(args)...) {}

  void connect(std::uint16_t port, std::string_view server_name = {}) {
    run([&](auto done) {
      beast::get_lowest_layer(ws_).async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
          [done](beast::error_code ec) { done(ec); });
    });
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), std::string(server_name).c_str());
      ws_.next_layer().set_verify_callback(ssl::host_name_verification(std::string(server_name)));
      run([&](auto done) {
        ws_.next_layer().async_handshake(ssl::stream_base::client,
                                         [done](beast::error_code ec) { done(ec); });
      });
    }
  }

  http::response<http::string_body> request(http::request<http::string_body> req) {
    req.prepare_payload();
    run([&](auto done) {
      http::async_write(ws_.next_layer(), req, [done](beast::error_code ec, std::size_t) { done(ec); });
    });
    http::response<http::string_body> res;
    run([&](auto done) {
      http::async_read(ws_.next_layer(), buffer_, res,
                       [done](beast::error_code ec, std::size_t) { done(ec); });
    });
    return res;
  }

  beast::error_code try_request(http::request<http::string_body> req) {
    req.prepare_payload();
    run([&](auto done) {
      http::async_write(ws_.next_layer(), req, [done](beast::error_code ec, std::size_t) { done(ec); });
    });
    http::response<http::string_body> res;
    return try_run([&](auto done) {
      http::async_read(ws_.next_layer(), buffer_, res,
                       [done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }

  beast::error_code handshake(std::string target, websocket::response_type& res,
                              std::vector<std::pair<http::field, std::string>> headers = {}) {
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [field, value] : headers) req.set(field, value);
    }));
    return try_run([&](auto done) {
      ws_.async_handshake(res, "127.0.0.1", target, [done](beast::error_code ec) { done(ec); });
    });
  }

  void write(std::string text) {
    run([&](auto done) {
      ws_.async_write(asio::buffer(text), [done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }

  // The next message, or the error that ended reading.
  std::pair<beast::error_code, std::string> read() {
    beast::flat_buffer buffer;
    auto ec = try_run([&](auto done) {
      ws_.async_read(buffer, [done](beast::error_code ec, std::size_t) { done(ec); });
    });
    return {ec, beast::buffers_to_string(buffer.data())};
  }

  void close(std::uint16_t code, std::string reason) {
    websocket::close_reason r(code);
    r.reason = reason;
    run([&](auto done) { ws_.async_close(r, [done](beast::error_code ec) { done(ec); }); });
  }

  void drop() { beast::get_lowest_layer(ws_).close(); }

  websocket::stream<Stream>& ws() { return ws_; }

 private:
  template <class Start>
  beast::error_code try_run(Start start) {
    bool finished = false;
    beast::error_code result;
    start([&](beast::error_code ec) {
      result = ec;
      finished = true;
    });
    ioc_.restart();
    while (!finished && ioc_.run_one_for(kWaitTimeout) > 0) {
    }
    if (!finished) throw WaitTimeout("the client's operation did not finish");
    return result;
  }
  template <class Start>
  void run(Start start) {
    auto ec = try_run(start);
    if (ec) throw std::runtime_error("client operation failed: " + ec.message());
  }

  asio::io_context ioc_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
};

using PlainClient = Client<tcp::socket>;

http::request<http::string_body> make_request(http::verb verb, std::string target,
                                              std::string body = {}) {
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = std::move(body);
  return req;
}

TEST(TestServerHttp, DefaultsTo404AndRecordsEveryRequest) {
  TestServer server;
  PlainClient client;
  client.connect(server.port());

  auto res = client.request(make_request(http::verb::get, "/missing?x=1"));
  EXPECT_EQ(res.result_int(), 404u);

  server.set_http_handler([](const HttpRequest& r) {
    auto res = HttpResponse::json({{"method", r.method}, {"echo", r.body}}, 201);
    res.headers.emplace_back("X-Seen", r.header("x-token").value_or("none"));
    return res;
  });
  auto post = make_request(http::verb::post, "/v1/items", R"({"a":1})");
  post.set("X-Token", "abc");
  post.set(http::field::content_type, "application/json");
  res = client.request(post);  // same connection: keep-alive
  EXPECT_EQ(res.result_int(), 201u);
  EXPECT_EQ(res.body(), R"({"echo":"{\"a\":1}","method":"POST"})");
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res["X-Seen"], "abc");

  auto first = server.wait_for_request();
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/missing?x=1");
  auto second = server.wait_for_request();
  EXPECT_EQ(second.method, "POST");
  EXPECT_EQ(second.target, "/v1/items");
  EXPECT_EQ(second.body, R"({"a":1})");
  EXPECT_EQ(second.header("X-TOKEN"), "abc");
  EXPECT_EQ(second.header("content-type"), "application/json");
  EXPECT_EQ(second.header("missing"), std::nullopt);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_THROW(server.wait_for_request(std::chrono::milliseconds(1)), WaitTimeout);
}

TEST(TestServerHttp, HandlerFailureIs500AndDropClosesWithoutAnswer) {
  TestServer server;
  server.set_http_handler([](const HttpRequest& r) -> HttpResponse {
    if (r.target == "/drop") return HttpResponse::drop();
    throw std::runtime_error("broken");
  });
  PlainClient client;
  client.connect(server.port());
  auto res = client.request(make_request(http::verb::get, "/fail"));
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body(), "handler failed: broken");

  EXPECT_EQ(client.try_request(make_request(http::verb::get, "/drop")), http::error::end_of_stream);
}

TEST(TestServerHttp, NoReplyHoldsTheConnectionUntilTheServerStops) {
  PlainClient client;
  beast::error_code ec;
  {
    TestServer server;
    server.set_http_handler([](const HttpRequest&) { return HttpResponse::no_reply(); });
    client.connect(server.port());
    auto req = make_request(http::verb::get, "/slow");
    req.prepare_payload();
    http::write(client.ws().next_layer(), req);
    EXPECT_EQ(server.wait_for_request().target, "/slow");
  }
  // The server is gone: the read ends instead of waiting.
  http::response<http::string_body> res;
  beast::flat_buffer buffer;
  http::read(client.ws().next_layer(), buffer, res, ec);
  EXPECT_TRUE(ec);
}

TEST(TestServerWebSocket, RoundTripRecordsUpgradeAndFramesInOrder) {
  TestServer server;
  EXPECT_EQ(server.ws_url("/socket"), fmt::format("ws://127.0.0.1:{}/socket", server.port()));
  PlainClient client;
  client.connect(server.port());
  websocket::response_type upgrade;
  ASSERT_FALSE(client.handshake("/socket?session=1", upgrade,
                                {{http::field::authorization, "Bearer t"},
                                 {http::field::sec_websocket_protocol, "korvel.v1, other"}}));
  EXPECT_EQ(upgrade[http::field::sec_websocket_protocol], "korvel.v1");

  auto conn = server.wait_for_connection();
  EXPECT_EQ(conn->request().target, "/socket?session=1");
  EXPECT_EQ(conn->request().header("authorization"), "Bearer t");
  EXPECT_TRUE(conn->is_open());

  client.write("hello");
  client.write(R"({"type":"ping","n":2})");
  EXPECT_EQ(conn->wait_for_frame(), "hello");
  EXPECT_EQ(conn->wait_for_json(), (nlohmann::json{{"type", "ping"}, {"n", 2}}));
  EXPECT_EQ(conn->frames(), (std::vector<std::string>{"hello", R"({"type":"ping","n":2})"}));
  EXPECT_THROW(conn->wait_for_frame(std::chrono::milliseconds(1)), WaitTimeout);

  conn->send_text("welcome");
  conn->send_ping("p");
  conn->send_json({{"b", 1}});
  EXPECT_EQ(client.read(), std::make_pair(beast::error_code{}, std::string("welcome")));
  EXPECT_EQ(client.read().second, R"({"b":1})");  // the client answered the ping on the way
  conn->wait_for_pong();
  EXPECT_EQ(conn->pongs_received(), 1u);
}

TEST(TestServerWebSocket, CloseCodesTravelBothWays) {
  TestServer server;
  {
    PlainClient client;
    client.connect(server.port());
    websocket::response_type upgrade;
    ASSERT_FALSE(client.handshake("/a", upgrade));
    auto conn = server.wait_for_connection();
    client.close(4000, "client bye");
    auto info = conn->wait_for_close();
    EXPECT_EQ(info.code, 4000);
    EXPECT_EQ(info.reason, "client bye");
    EXPECT_FALSE(conn->is_open());
    EXPECT_THROW(conn->wait_for_frame(), WaitTimeout);  // at once: the connection has ended
    conn->send_text("ignored after the end");
  }
  {
    PlainClient client;
    client.connect(server.port());
    websocket::response_type upgrade;
    ASSERT_FALSE(client.handshake("/b", upgrade));
    auto conn = server.wait_for_connection();
    conn->send_text("last words");
    conn->close(4001, "server bye");
    EXPECT_EQ(client.read().second, "last words");
    auto [ec, text] = client.read();
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(client.ws().reason().code, 4001);
    EXPECT_EQ(std::string(client.ws().reason().reason.c_str()), "server bye");
    EXPECT_EQ(conn->wait_for_close().code, 4001);  // the client's answer repeats the code
  }
  EXPECT_EQ(server.connections().size(), 2u);
}

TEST(TestServerWebSocket, DroppedConnectionsEndWithoutCloseFrame) {
  TestServer server;
  PlainClient a;
  a.connect(server.port());
  websocket::response_type upgrade;
  ASSERT_FALSE(a.handshake("/a", upgrade));
  auto conn_a = server.wait_for_connection();
  conn_a->send_text("before drop");
  conn_a->drop();
  EXPECT_EQ(a.read().second, "before drop");
  auto [ec, text] = a.read();
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, websocket::error::closed);
  EXPECT_EQ(conn_a->wait_for_close().code, 1006);

  PlainClient b;
  b.connect(server.port());
  ASSERT_FALSE(b.handshake("/b", upgrade));
  auto conn_b = server.wait_for_connection();
  b.drop();
  EXPECT_EQ(conn_b->wait_for_close().code, 1006);
}

TEST(TestServerWebSocket, RefusedUpgradeAnswersTheStatusAndIsRecorded) {
  TestServer server;
  server.set_upgrade_handler([](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.target == "/ok") return std::nullopt;
    return HttpResponse::text("go away", 403);
  });
  PlainClient refused;
  refused.connect(server.port());
  websocket::response_type res;
  EXPECT_TRUE(refused.handshake("/private", res));
  EXPECT_EQ(res.result_int(), 403u);
  auto recorded = server.wait_for_request();
  EXPECT_EQ(recorded.target, "/private");
  EXPECT_EQ(recorded.header("upgrade"), "websocket");

  PlainClient accepted;
  accepted.connect(server.port());
  EXPECT_FALSE(accepted.handshake("/ok", res));
  EXPECT_EQ(server.wait_for_connection()->request().target, "/ok");

  server.refuse_upgrades(503);
  PlainClient later;
  later.connect(server.port());
  EXPECT_TRUE(later.handshake("/ok", res));
  EXPECT_EQ(res.result_int(), 503u);
}

TEST(TestServerWebSocket, ConnectionsOutliveTheServerAsEnded) {
  std::shared_ptr<WsConnection> conn;
  PlainClient client;
  {
    TestServer server;
    client.connect(server.port());
    websocket::response_type upgrade;
    ASSERT_FALSE(client.handshake("/x", upgrade));
    conn = server.wait_for_connection();
  }
  EXPECT_FALSE(conn->is_open());
  conn->send_text("nobody listens");
  EXPECT_EQ(conn->wait_for_close().code, 1006);
}

using TlsClient = Client<beast::ssl_stream<tcp::socket>>;

TEST(TestServerTls, ClientsThatTrustTheCertificateConnect) {
  TestServer server(TestServer::Options{.tls = true});
  EXPECT_TRUE(server.http_url("/x").starts_with("https://127.0.0.1:"));
  EXPECT_TRUE(server.ws_url().starts_with("wss://127.0.0.1:"));
  server.set_http_handler([](const HttpRequest&) { return HttpResponse::text("secure"); });

  ssl::context trusting(ssl::context::tls_client);
  trusting.set_verify_mode(ssl::verify_peer);
  trusting.add_certificate_authority(asio::buffer(server.certificate_pem()));
  {
    TlsClient client(trusting);
    client.connect(server.port(), "localhost");
    EXPECT_EQ(client.request(make_request(http::verb::get, "/x")).body(), "secure");
  }
  {
    TlsClient client(trusting);
    client.connect(server.port(), "localhost");
    websocket::response_type upgrade;
    ASSERT_FALSE(client.handshake("/wss", upgrade));
    auto conn = server.wait_for_connection();
    client.write("over tls");
    EXPECT_EQ(conn->wait_for_frame(), "over tls");
  }

  ssl::context other(ssl::context::tls_client);
  other.set_verify_mode(ssl::verify_peer);
  other.add_certificate_authority(asio::buffer(make_self_signed_certificate().certificate_pem));
  TlsClient stranger(other);
  EXPECT_THROW(stranger.connect(server.port(), "localhost"), std::runtime_error);

  TlsClient wrong_name(trusting);
  EXPECT_THROW(wrong_name.connect(server.port(), "example.com"), std::runtime_error);
}

}  // namespace
}  // namespace peers
