#pragma once
// A small Beast server for the network tests: its own thread and io_context, 127.0.0.1, port 0.
// Each accepted connection runs the test's handler coroutine (after the TLS handshake for a
// TLS server). Also: a self-signed certificate made at run time, and a helper that runs a
// client coroutine to completion on a private io_context.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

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

class Server {
 public:
  using PlainHandler = std::function<asio::awaitable<void>(Plain&)>;
  using SecureHandler = std::function<asio::awaitable<void>(Secure&)>;

  explicit Server(PlainHandler handler) : plain_(std::move(handler)) { start(); }
  Server(std::shared_ptr<asio::ssl::context> tls, SecureHandler handler)
      : tls_(std::move(tls)), secure_(std::move(handler)) {
    start();
  }
  ~Server() {
    ioc_.stop();
    thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  unsigned short port() const { return port_; }
  std::string url(std::string_view scheme, std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  int accepted() const { return accepted_.load(); }
  asio::io_context& context() { return ioc_; }

  // A one-shot gate: handlers wait for it, the test opens it from any thread.
  asio::awaitable<void> wait_gate() {
    if (gate_open_) co_return;
    error_code ec;
    co_await gate_.async_wait(use_ec(ec));
  }
  void open_gate() {
    asio::post(ioc_, [this] {
      gate_open_ = true;
      gate_.cancel();
    });
  }

 private:
  void start() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(use_ec(ec));
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(ioc_, session(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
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

// ---- handler helpers ----

template <class S>
asio::awaitable<std::optional<http::request<http::string_body>>> read_request(S& s, beast::flat_buffer& buffer) {
  http::request<http::string_body> req;
  error_code ec;
  co_await http::async_read(s, buffer, req, use_ec(ec));
  if (ec) co_return std::nullopt;
  co_return req;
}

template <class S>
asio::awaitable<void> respond(S& s, unsigned status, std::string body, std::string header = {},
                              std::string value = {}) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  if (!header.empty()) res.set(header, value);
  res.body() = std::move(body);
  res.prepare_payload();
  res.keep_alive(false);
  error_code ec;
  co_await http::async_write(s, res, use_ec(ec));
}

template <class S>
asio::awaitable<void> write_raw(S& s, std::string_view bytes) {
  error_code ec;
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), use_ec(ec));
}

// Reads until the peer goes away, answering nothing.
template <class S>
asio::awaitable<void> hold_open(S& s) {
  char buf[1024];
  for (;;) {
    error_code ec;
    co_await s.async_read_some(asio::buffer(buf), use_ec(ec));
    if (ec) co_return;
  }
}

// ---- a self-signed certificate ----

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// subject_alt_names in OpenSSL's form, e.g. "DNS:localhost,IP:127.0.0.1".
inline TestCert make_cert(const std::string& subject_alt_names) {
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

inline std::shared_ptr<asio::ssl::context> server_tls(const TestCert& cert) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return ctx;
}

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

namespace net_test {

// Reads the upgrade request and accepts it; nothing when either fails. `request` receives the
// upgrade request when given.
template <class S>
asio::awaitable<std::unique_ptr<websocket::stream<S>>> accept_websocket(
    S& s, http::request<http::string_body>* request = nullptr) {
  beast::flat_buffer b;
  auto req = co_await read_request(s, b);
  if (!req) co_return nullptr;
  if (request) *request = *req;
  auto ws = std::make_unique<websocket::stream<S>>(std::move(s));
  error_code ec;
  co_await ws->async_accept(*req, use_ec(ec));
  if (ec) co_return nullptr;
  co_return ws;
}

}  // namespace net_test
