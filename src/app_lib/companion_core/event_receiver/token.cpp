#include "app_lib/companion_core/event_receiver/token.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <sodium.h>

#include "base/net/http_server.hpp"
#include "base/random.hpp"

namespace app_lib::companion_core::event_receiver {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kMacHexLength = 64;

using Key = std::array<std::uint8_t, 32>;

const Key& process_key() {
  static const Key key = [] {
    Key bytes{};
    if (!base::random_bytes(bytes)) throw std::runtime_error("the system's random generator failed");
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

// HMAC-SHA256 keyed with the launch's key, set up once; each call continues a copy of the keyed
// state (a plain value, no allocation), so calls from several threads never share one that changes.
const crypto_auth_hmacsha256_state& keyed_mac() {
  static const crypto_auth_hmacsha256_state state = [] {
    if (sodium_init() < 0) throw std::runtime_error("HMAC-SHA256 is unavailable");
    crypto_auth_hmacsha256_state made;
    const Key& key = process_key();
    crypto_auth_hmacsha256_init(&made, key.data(), key.size());
    return made;
  }();
  return state;
}

std::string mac_hex(std::string_view execution_id) {
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state state = keyed_mac();
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(execution_id.data()),
                                execution_id.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  return hex(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// Equal bytes, in time that depends on the length alone (a word at a time: the cached token is
// compared on every request).
bool same_bytes(const char* a, const char* b, std::size_t n) {
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  for (; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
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
  if (!presented) return std::nullopt;
  // An agent's tool server presents its one token with every request: the last token this thread
  // verified is known good, and a token equal to it (compared in constant time) needs no new MAC.
  struct Verified {
    std::string token;
    std::string execution;
  };
  thread_local Verified last;
  if (!last.token.empty() && last.token.size() == presented->size() &&
      same_bytes(last.token.data(), presented->data(), presented->size()))
    return last.execution;
  if (!header_bytes(*presented)) return std::nullopt;
  const std::size_t dot = presented->rfind('.');
  if (dot == std::string_view::npos || presented->size() - dot - 1 != kMacHexLength) return std::nullopt;
  auto id = unhex(presented->substr(0, dot));
  if (!id) return std::nullopt;
  const std::string expected = mac_hex(*id);
  if (!same_bytes(presented->data() + dot + 1, expected.data(), kMacHexLength)) return std::nullopt;
  last.token.assign(presented->data(), presented->size());
  last.execution = *id;
  return id;
}

bool token_matches(std::optional<std::string_view> presented, std::string_view token) {
  if (!presented || !header_bytes(*presented)) return false;
  if (presented->size() != token.size() || token.empty()) return false;
  return same_bytes(presented->data(), token.data(), token.size());
}

std::optional<std::string> request_execution(const base::net::HttpRequest& request) {
  return token_execution(request.header(kDesktopTokenHeader));
}

bool desktop_token_matches(const base::net::HttpRequest& request) { return request_execution(request).has_value(); }

}  // namespace app_lib::companion_core::event_receiver
