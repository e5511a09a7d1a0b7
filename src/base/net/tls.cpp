#include "base/net/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <system_error>

#include <fmt/format.h>

#include "base/net/detail/transport.hpp"

namespace base::net {

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

namespace {

// The text of OpenSSL's latest error, as the system's for a system error.
std::string openssl_error_text() {
  const unsigned long err = ERR_get_error();
  if (err == 0) return "unknown error";
  if (ERR_SYSTEM_ERROR(err)) return std::system_category().message(static_cast<int>(ERR_GET_REASON(err)));
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  const char* reason = ERR_reason_error_string(err);
  return reason ? reason : text;
}

// Adds every PEM certificate of `pem` to the trusted store; at least one must be there.
bool add_authorities(SSL_CTX* ctx, const std::string& pem) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  bool ok = store != nullptr;
  for (bool added = false; ok; added = true) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) {
      const unsigned long err = ERR_peek_last_error();
      if (added && ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) ERR_clear_error();
      else ok = false;
      break;
    }
    ok = X509_STORE_add_cert(store, cert) == 1;
    X509_free(cert);
  }
  BIO_free(bio);
  return ok;
}

}  // namespace

std::expected<std::shared_ptr<TlsContext>, std::string> TlsContext::create(const TlsConfig& config) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx) return std::unexpected(fmt::format("tls context: {}", openssl_error_text()));
  SSL_CTX_set_options(impl->ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 |
                                     SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
  if (config.system_roots && SSL_CTX_set_default_verify_paths(impl->ctx) != 1)
    return std::unexpected(fmt::format("system trust store: {}", openssl_error_text()));
  if (!config.extra_ca_pem.empty() && !add_authorities(impl->ctx, config.extra_ca_pem))
    return std::unexpected(fmt::format("extra certificate authority: {}", openssl_error_text()));
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  return std::shared_ptr<TlsContext>(new TlsContext(std::move(impl)));
}

std::shared_ptr<TlsContext> TlsContext::system() {
  static const std::shared_ptr<TlsContext> shared = [] {
    auto made = create(TlsConfig{});
    if (made) return *made;
    // Without a readable system store nothing is trusted, which fails every handshake safely.
    return *create(TlsConfig{.system_roots = false, .extra_ca_pem = {}});
  }();
  return shared;
}

// Only OpenSSL's base: its TLS layer starts with the first TLS context.
void keep_tls_through_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace base::net
