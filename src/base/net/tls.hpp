#pragma once
// TLS client settings. Peer verification and host-name verification are always on; the only
// choice is which authorities are trusted: the system store, plus optional extra authorities
// given as PEM (tests trust their own self-signed certificate this way).
#include <expected>
#include <memory>
#include <string>

namespace base::net {

struct TlsConfig {
  bool system_roots = true;   // load the system trust store
  std::string extra_ca_pem;   // zero or more PEM certificates trusted in addition
};

class TlsContext {
 public:
  static std::expected<std::shared_ptr<TlsContext>, std::string> create(const TlsConfig& config);
  // The shared context with the system trust store only, made on first use.
  static std::shared_ptr<TlsContext> system();

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  struct Impl;  // holds the OpenSSL context; reached inside base/net only
  Impl& impl() const { return *impl_; }

 private:
  explicit TlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Called before the program's first use of OpenSSL (main has it run as the library loads):
// OpenSSL's own clean-up at exit would free its locks while worker threads may still be finishing
// a request (a crash at exit); the process's end frees it anyway.
void keep_tls_through_exit();

}  // namespace base::net
