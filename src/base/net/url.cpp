#include "base/net/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include <cctype>

namespace base::net {
namespace urls = boost::urls;

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

namespace {

// Escapes every byte that may not stand unescaped in a host name (RFC 3986 reg-name). `Url::host`
// is decoded, except that a name keeps escaped what would end or change the host when written
// back ("evil%40good.example").
std::string escape_host_name(std::string_view name) {
  constexpr std::string_view kSubDelims = "!$&'()*+,;=-._~";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (kSubDelims.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string Url::authority() const {
  std::string out = host_is_ipv6 ? fmt::format("[{}]", host) : host;
  if (port != default_port(scheme)) out += fmt::format(":{}", port);
  return out;
}

std::string Url::origin() const { return fmt::format("{}://{}", scheme, authority()); }

std::string Url::str() const { return origin() + target; }

std::expected<Url, std::string> parse_url(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("invalid address: {}", parsed.error().message()));
  const urls::url_view& u = *parsed;
  Url out;
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (default_port(scheme) == 0) return std::unexpected(fmt::format("unsupported scheme `{}`", scheme));
  out.scheme = scheme;
  if (!u.has_authority()) return std::unexpected(std::string("missing host"));
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      out.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      out.host_is_ip = true;
      out.host_is_ipv6 = true;
      break;
    case urls::host_type::ipvfuture:
      return std::unexpected(std::string("unsupported host address"));
    default:
      break;
  }
  out.host = u.host_address();
  if (out.host.empty()) return std::unexpected(std::string("missing host"));
  if (out.host.find_first_of(std::string_view("\0\r\n\t /\\", 7)) != std::string::npos)
    return std::unexpected(std::string("invalid host"));
  // A name decoded from %-escapes may hold characters that end the host when written back
  // ("evil%40good.example" would print as a URL naming good.example): keep those escaped.
  if (u.host_type() == urls::host_type::name) out.host = escape_host_name(out.host);
  if (u.has_port()) {
    if (u.port().empty()) {
      out.port = default_port(scheme);
    } else {
      const std::string_view text = u.port();
      unsigned long p = 0;
      for (char c : text) {
        p = p * 10 + static_cast<unsigned long>(c - '0');  // the grammar admits digits only
        if (p > 65535) break;
      }
      if (p == 0 || p > 65535) return std::unexpected(fmt::format("invalid port `{}`", text));
      out.port = static_cast<std::uint16_t>(p);
      out.explicit_port = true;
    }
  } else {
    out.port = default_port(scheme);
  }
  out.target = u.encoded_target();
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  if (u.has_userinfo()) {
    out.has_userinfo = true;
    out.user = u.user();
    out.password = u.password();
  }
  return out;
}

std::expected<std::string, std::string> websocket_url(std::string_view http_url) {
  auto parsed = urls::parse_uri(http_url);
  if (!parsed) return std::unexpected(fmt::format("invalid address: {}", parsed.error().message()));
  urls::url u(*parsed);
  switch (u.scheme_id()) {
    case urls::scheme::http: u.set_scheme_id(urls::scheme::ws); break;
    case urls::scheme::https: u.set_scheme_id(urls::scheme::wss); break;
    case urls::scheme::ws:
    case urls::scheme::wss: break;
    default: return std::unexpected(fmt::format("unsupported scheme `{}`", std::string_view(u.scheme())));
  }
  return std::string(u.buffer());
}

std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference) {
  auto b = urls::parse_uri(base);
  if (!b) return std::unexpected(fmt::format("invalid address: {}", b.error().message()));
  auto r = urls::parse_uri_reference(reference);
  if (!r) return std::unexpected(fmt::format("invalid address: {}", r.error().message()));
  urls::url out;
  auto rv = urls::resolve(*b, *r, out);
  if (!rv) return std::unexpected(fmt::format("invalid address: {}", rv.error().message()));
  return std::string(out.buffer());
}

}  // namespace base::net
