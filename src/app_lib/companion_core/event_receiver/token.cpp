#include "app_lib/companion_core/event_receiver/token.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "base/net/http_server.hpp"

namespace app_lib::companion_core::event_receiver {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kMacHexLength = 64;

using Key = std::array<unsigned char, 32>;

const Key& process_key() {
  static const Key key = [] {
    Key bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
      throw std::runtime_error("the system's random generator failed");
    return bytes;
  }();
  return key;
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>((high << 4) | low));
  }
  return out;
}

// HMAC-SHA256 keyed with the launch's key, set up once: fetching the algorithm for every request
// would cost more than the request's own work. Each call works on a copy, so calls from several
// threads at once never share a context that changes.
const EVP_MAC_CTX& keyed_mac() {
  static EVP_MAC_CTX* const ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* made = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    const Key& key = process_key();
    if (made == nullptr || EVP_MAC_init(made, key.data(), key.size(), params) != 1)
      throw std::runtime_error("HMAC-SHA256 is unavailable");
    return made;
  }();
  return *ctx;
}

std::string mac_hex(std::string_view execution_id) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t length = 0;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(&keyed_mac());
  const bool done = ctx != nullptr &&
                    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(execution_id.data()), execution_id.size()) == 1 &&
                    EVP_MAC_final(ctx, mac.data(), &length, mac.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!done) throw std::runtime_error("HMAC-SHA256 failed");
  return hex(std::string_view(reinterpret_cast<const char*>(mac.data()), length));
}

bool header_bytes(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b != 9 && (b < 32 || b > 126)) return false;
  }
  return true;
}

}  // namespace

std::string execution_token(std::string_view execution_id) {
  return hex(execution_id) + "." + mac_hex(execution_id);
}

std::optional<std::string> token_execution(std::optional<std::string_view> presented) {
  if (!presented || !header_bytes(*presented)) return std::nullopt;
  const std::size_t dot = presented->rfind('.');
  if (dot == std::string_view::npos || presented->size() - dot - 1 != kMacHexLength) return std::nullopt;
  auto id = unhex(presented->substr(0, dot));
  if (!id) return std::nullopt;
  const std::string expected = mac_hex(*id);
  if (CRYPTO_memcmp(presented->data() + dot + 1, expected.data(), kMacHexLength) != 0) return std::nullopt;
  return id;
}

bool token_matches(std::optional<std::string_view> presented, std::string_view token) {
  if (!presented || !header_bytes(*presented)) return false;
  if (presented->size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(presented->data(), token.data(), token.size()) == 0;
}

std::optional<std::string> request_execution(const base::net::HttpRequest& request) {
  return token_execution(request.header(kDesktopTokenHeader));
}

bool desktop_token_matches(const base::net::HttpRequest& request) { return request_execution(request).has_value(); }

}  // namespace app_lib::companion_core::event_receiver
