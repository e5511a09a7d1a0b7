#include "base/net/detail/transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <new>

namespace base::net::detail {

namespace {
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

std::expected<void, Error> check_header(std::string_view name, std::string_view value) {
  if (name.empty()) return std::unexpected(Error{ErrorKind::InvalidRequest, "empty header name"});
  for (unsigned char c : name)
    if (!is_token_char(c))
      return std::unexpected(Error{ErrorKind::InvalidRequest, fmt::format("invalid header name `{}`", name)});
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127)
      // The value may be a secret: name the header only.
      return std::unexpected(Error{ErrorKind::InvalidRequest, fmt::format("invalid value for header `{}`", name)});
  return {};
}

std::string tls_failure_text(SSL* ssl, const error_code& ec) {
  const long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK)
    return fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(verify));
  return fmt::format("tls: {}", ec.message());
}

SSL* new_tls_session(const TlsContext& tls) {
  SSL* ssl = SSL_new(tls.impl().ctx);
  if (!ssl) throw std::bad_alloc();
  return ssl;
}

TlsContext& tls_or_system(const std::shared_ptr<TlsContext>& tls) {
  if (tls) return *tls;
  static const std::shared_ptr<TlsContext> fallback = TlsContext::system();
  return *fallback;
}

}  // namespace base::net::detail
