#pragma once
// Absolute http/https/ws/wss addresses, as the network layer dials them.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base::net {

struct Url {
  std::string scheme;     // lower case: "http", "https", "ws" or "wss"
  std::string host;       // decoded; an IPv6 literal without its brackets
  bool host_is_ip = false;
  bool host_is_ipv6 = false;
  std::uint16_t port = 0; // the explicit port or the scheme's default (80 or 443)
  bool explicit_port = false;
  std::string target;     // encoded path and query, "/" when the path is empty; no fragment
  std::string user;       // decoded user information, empty when absent
  std::string password;
  bool has_userinfo = false;

  bool secure() const { return scheme == "https" || scheme == "wss"; }
  bool websocket() const { return scheme == "ws" || scheme == "wss"; }
  // The Host header value: host (bracketed when IPv6) and ":port" unless it is the default.
  std::string authority() const;
  // scheme://authority, the origin used to compare addresses.
  std::string origin() const;
  // The address again, without user information or fragment.
  std::string str() const;
};

// Parses an absolute http, https, ws or wss address. Errors are texts such as
// "unsupported scheme `ftp`" or "missing host".
std::expected<Url, std::string> parse_url(std::string_view text);

// The default port of a scheme (80 for http/ws, 443 for https/wss, 0 for anything else).
std::uint16_t default_port(std::string_view scheme);

// The WebSocket address for an HTTP address: http → ws, https → wss; ws and wss stay. The rest of
// the address is kept as written.
std::expected<std::string, std::string> websocket_url(std::string_view http_url);

// Resolves a reference (such as a Location header) against an absolute base address.
std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference);

}  // namespace base::net
