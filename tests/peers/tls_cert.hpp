#pragma once
// A self-signed certificate made at run time, for TLS servers in tests.
#include <string>
#include <vector>

namespace peers {

struct TlsCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// An ECDSA P-256 certificate valid from an hour ago for a day, subject CN=common_name, with
// the given subject alternative names ("DNS:localhost", "IP:127.0.0.1").
TlsCertificate make_self_signed_certificate(
    const std::string& common_name = "localhost",
    const std::vector<std::string>& alt_names = {"DNS:localhost", "IP:127.0.0.1"});

}  // namespace peers
