#include "test_server.hpp"

#include <random>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "peers/test_server_stream.hpp"

namespace net_test {

// ---- the server ----

Server::Server(PlainHandler handler) : plain_(std::move(handler)) { start(); }

Server::Server(std::shared_ptr<asio::ssl::context> tls, SecureHandler handler)
    : tls_(std::move(tls)), secure_(std::move(handler)) {
  start();
}

Server::~Server() {
  ioc_.stop();
  thread_.join();
}

asio::awaitable<void> Server::wait_gate() {
  if (gate_open_) co_return;
  error_code ec;
  co_await gate_.async_wait(use_ec(ec));
}

void Server::open_gate() {
  asio::post(ioc_, [this] {
    gate_open_ = true;
    gate_.cancel();
  });
}

void Server::start() {
  acceptor_.open(tcp::v4());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ioc_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(use_ec(ec));
    if (ec) co_return;
    ++accepted_;
    asio::co_spawn(ioc_, session(std::move(socket)), [](std::exception_ptr) {});
  }
}

asio::awaitable<void> Server::session(tcp::socket socket) {
  if (tls_) {
    Secure stream(Plain(std::move(socket)), *tls_);
    error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, use_ec(ec));
    if (ec) co_return;
    co_await secure_(stream);
  } else {
    Plain stream(std::move(socket));
    co_await plain_(stream);
  }
}

// ---- handler helpers ----
// Each runs over peers::AnyStream, so Beast's operations are compiled once for both streams.

namespace {

using peers::AnyStream;

asio::awaitable<std::optional<http::request<http::string_body>>> read_request_on(AnyStream s, beast::flat_buffer& buffer) {
  http::request<http::string_body> req;
  error_code ec;
  co_await http::async_read(s, buffer, req, use_ec(ec));
  if (ec) co_return std::nullopt;
  co_return req;
}

asio::awaitable<void> respond_on(AnyStream s, unsigned status, std::string body, std::string header, std::string value) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  if (!header.empty()) res.set(header, value);
  res.body() = std::move(body);
  res.prepare_payload();
  res.keep_alive(false);
  error_code ec;
  co_await http::async_write(s, res, use_ec(ec));
}

asio::awaitable<void> write_raw_on(AnyStream s, std::string_view bytes) {
  error_code ec;
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), use_ec(ec));
}

asio::awaitable<void> hold_open_on(AnyStream s) {
  char buf[1024];
  for (;;) {
    error_code ec;
    co_await s.async_read_some(asio::buffer(buf), use_ec(ec));
    if (ec) co_return;
  }
}

}  // namespace

template <class S>
asio::awaitable<std::optional<http::request<http::string_body>>> read_request(S& s, beast::flat_buffer& buffer) {
  return read_request_on(AnyStream::ref(s), buffer);
}

template <class S>
asio::awaitable<void> respond(S& s, unsigned status, std::string body, std::string header, std::string value) {
  return respond_on(AnyStream::ref(s), status, std::move(body), std::move(header), std::move(value));
}

template <class S>
asio::awaitable<void> write_raw(S& s, std::string_view bytes) {
  return write_raw_on(AnyStream::ref(s), bytes);
}

template <class S>
asio::awaitable<void> hold_open(S& s) {
  return hold_open_on(AnyStream::ref(s));
}

template <class S>
struct WsStream<S>::Impl {
  explicit Impl(S&& stream) : ws(AnyStream(std::move(stream))) {}
  websocket::stream<AnyStream> ws;
};

template <class S>
WsStream<S>::WsStream(S&& stream) : impl_(std::make_unique<Impl>(std::move(stream))) {}

template <class S>
WsStream<S>::~WsStream() = default;

template <class S>
Plain& WsStream<S>::next_layer() {
  return impl_->ws.next_layer().lowest();
}

template <class S>
asio::awaitable<void> WsStream<S>::async_accept(const http::request<http::string_body>& req, UseEc token) {
  co_await impl_->ws.async_accept(req, token);
}

template <class S>
asio::awaitable<std::size_t> WsStream<S>::async_read(beast::flat_buffer& buffer, UseEc token) {
  co_return co_await impl_->ws.async_read(buffer, token);
}

template <class S>
asio::awaitable<std::size_t> WsStream<S>::async_write(asio::const_buffer data, UseEc token) {
  co_return co_await impl_->ws.async_write(data, token);
}

template <class S>
asio::awaitable<void> WsStream<S>::async_ping(const websocket::ping_data& payload, UseEc token) {
  co_await impl_->ws.async_ping(payload, token);
}

template <class S>
asio::awaitable<void> WsStream<S>::async_close(const websocket::close_reason& reason, UseEc token) {
  co_await impl_->ws.async_close(reason, token);
}

template <class S>
bool WsStream<S>::got_text() const {
  return impl_->ws.got_text();
}

template <class S>
void WsStream<S>::text(bool value) {
  impl_->ws.text(value);
}

template <class S>
const websocket::close_reason& WsStream<S>::reason() const {
  return impl_->ws.reason();
}

template <class S>
void WsStream<S>::control_callback(std::function<void(websocket::frame_type, beast::string_view)> callback) {
  impl_->ws.control_callback(std::move(callback));
}

template <class S>
asio::awaitable<std::unique_ptr<WsStream<S>>> accept_websocket(S& s, http::request<http::string_body>* request) {
  beast::flat_buffer b;
  auto req = co_await read_request(s, b);
  if (!req) co_return nullptr;
  if (request) *request = *req;
  auto ws = std::make_unique<WsStream<S>>(std::move(s));
  error_code ec;
  co_await ws->async_accept(*req, use_ec(ec));
  if (ec) co_return nullptr;
  co_return ws;
}

#define NET_TEST_INSTANTIATE(S)                                                                                  \
  template asio::awaitable<std::optional<http::request<http::string_body>>> read_request(S&, beast::flat_buffer&); \
  template asio::awaitable<void> respond(S&, unsigned, std::string, std::string, std::string);                    \
  template asio::awaitable<void> write_raw(S&, std::string_view);                                                 \
  template asio::awaitable<void> hold_open(S&);                                                                   \
  template class WsStream<S>;                                                                                     \
  template asio::awaitable<std::unique_ptr<WsStream<S>>> accept_websocket(S&, http::request<http::string_body>*);

NET_TEST_INSTANTIATE(Plain)
NET_TEST_INSTANTIATE(Secure)
#undef NET_TEST_INSTANTIATE

// ---- a self-signed certificate ----

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCert make_cert(const std::string& subject_alt_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::random_device{}() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("korvel test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")},
                            std::pair{NID_subject_alt_name, subject_alt_names}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("certificate extension failed");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");
  TestCert out;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  out.cert_pem = bio_text(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(kb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::shared_ptr<asio::ssl::context> server_tls(const TestCert& cert) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return ctx;
}

}  // namespace net_test
