#include "base/net/tls.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "base/net/detail/transport.hpp"

namespace base::net {
namespace ssl = boost::asio::ssl;

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

std::expected<std::shared_ptr<TlsContext>, std::string> TlsContext::create(const TlsConfig& config) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                        ec);
  if (ec) return std::unexpected(fmt::format("tls options: {}", ec.message()));
  if (config.system_roots) {
    impl->ctx.set_default_verify_paths(ec);
    if (ec) return std::unexpected(fmt::format("system trust store: {}", ec.message()));
  }
  if (!config.extra_ca_pem.empty()) {
    impl->ctx.add_certificate_authority(
        boost::asio::buffer(config.extra_ca_pem.data(), config.extra_ca_pem.size()), ec);
    if (ec) return std::unexpected(fmt::format("extra certificate authority: {}", ec.message()));
  }
  impl->ctx.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(fmt::format("tls verify mode: {}", ec.message()));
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

void keep_tls_through_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace base::net
