#include "app_lib/companion_core/event_receiver/token.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/net/http_server.hpp"

namespace app_lib::companion_core::event_receiver {

namespace {

std::string make_token() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random generator failed");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace

const std::string& desktop_token() {
  static const std::string token = make_token();
  return token;
}

bool token_matches(std::optional<std::string_view> presented, std::string_view token) {
  if (!presented) return false;
  for (char c : *presented) {
    auto b = static_cast<unsigned char>(c);
    if (b != 9 && (b < 32 || b > 126)) return false;
  }
  if (presented->size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(presented->data(), token.data(), token.size()) == 0;
}

bool desktop_token_matches(const base::net::HttpRequest& request) {
  return token_matches(request.header(kDesktopTokenHeader), desktop_token());
}

}  // namespace app_lib::companion_core::event_receiver
