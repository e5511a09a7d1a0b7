#include "base/net/tls.hpp"

#include <gtest/gtest.h>

#include "base/net/http.hpp"
#include "base/net/websocket.hpp"
#include "test_server.hpp"

namespace base::net {
namespace {

using namespace net_test;

// Answers with the server name the client asked for (SNI).
asio::awaitable<void> sni_echo(Secure& s) {
  beast::flat_buffer b;
  if (!co_await read_request(s, b)) co_return;
  const char* name = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
  co_await respond(s, 200, std::string("sni=") + (name ? name : "none"));
}

class NetTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cert_ = new TestCert(make_cert("DNS:localhost")); }
  static void TearDownTestSuite() { delete cert_; }

  std::shared_ptr<TlsContext> trusting() {
    auto ctx = TlsContext::create({.system_roots = false, .extra_ca_pem = cert_->cert_pem});
    EXPECT_TRUE(ctx) << ctx.error();
    return ctx ? *ctx : nullptr;
  }
  static inline TestCert* cert_ = nullptr;
};

TEST_F(NetTls, TrustedCertificateWorksAndNameIsSent) {
  Server server(server_tls(*cert_), sni_echo);
  RequestOptions options;
  options.tls = trusting();
  auto r = run(request("GET", server.url("https", "/", "localhost"), {}, {}, options));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "sni=localhost");
}

TEST_F(NetTls, UntrustedCertificateFails) {
  Server server(server_tls(*cert_), sni_echo);
  auto r = run(request("GET", server.url("https", "/", "localhost")));  // system trust store only
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Tls);
  EXPECT_TRUE(r.error().message.starts_with("tls: certificate verify failed")) << r.error().message;
}

TEST_F(NetTls, WrongHostNameFails) {
  Server server(server_tls(*cert_), sni_echo);
  RequestOptions options;
  options.tls = trusting();
  auto r = run(request("GET", server.url("https", "/", "127.0.0.1"), {}, {}, options));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Tls);
  EXPECT_TRUE(r.error().message.starts_with("tls: certificate verify failed")) << r.error().message;
  EXPECT_NE(r.error().message.find("mismatch"), std::string::npos) << r.error().message;
}

TEST_F(NetTls, TlsClientAgainstPlainServerFails) {
  RequestOptions options;
  options.tls = trusting();
  options.timeout = std::chrono::seconds(5);
  Server plain_answer([](Plain& s) -> asio::awaitable<void> {
    co_await write_raw(s, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  });
  auto r = run(request("GET", plain_answer.url("https", "/", "localhost"), {}, {}, options));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Tls) << r.error().message;
}

TEST_F(NetTls, SecureWebSocketRoundTrip) {
  Server server(server_tls(*cert_), [](Secure& s) -> asio::awaitable<void> {
    auto ws = co_await accept_websocket(s);
    if (!ws) co_return;
    beast::flat_buffer b;
    error_code ec;
    co_await ws->async_read(b, use_ec(ec));
    if (ec) co_return;
    co_await ws->async_write(b.data(), use_ec(ec));
    co_await ws->async_close(websocket::close_code::normal, use_ec(ec));
  });
  WsConnectOptions options;
  options.tls = trusting();
  auto r = run([&]() -> asio::awaitable<std::expected<std::vector<WsMessage>, Error>> {
    auto ws = co_await WebSocket::connect(server.url("wss", "/ws", "localhost"), options);
    if (!ws) co_return std::unexpected(ws.error());
    if (auto sent = co_await ws->send_text("over tls"); !sent) co_return std::unexpected(sent.error());
    std::vector<WsMessage> got;
    for (int i = 0; i < 2; ++i) {
      auto m = co_await ws->read();
      if (!m) co_return std::unexpected(m.error());
      got.push_back(*m);
    }
    co_return got;
  }());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].data, "over tls");
  EXPECT_EQ((*r)[1].kind, WsMessage::Kind::Close);
  EXPECT_EQ((*r)[1].close.code, 1000);

  WsConnectOptions untrusted;
  auto refused = run(WebSocket::connect(server.url("wss", "/ws", "localhost"), untrusted));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Tls);
}

TEST_F(NetTls, BadAuthorityTextIsRejected) {
  auto ctx = TlsContext::create({.system_roots = false, .extra_ca_pem = "-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n"});
  EXPECT_FALSE(ctx);
}

}  // namespace
}  // namespace base::net
