#include "app_lib/lib/email_links.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "app_lib/desktop_signin/desktop_signin.hpp"

namespace app_lib::lib {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query name or value: "+" is a space, "%XY" a byte; a malformed escape
// stays as it is.
std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Params query_pairs(std::string_view query) {
  Params out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair_text = query.substr(start, end - start);
    if (!pair_text.empty()) {
      const std::size_t eq = pair_text.find('=');
      out.emplace_back(decode(pair_text.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(pair_text.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

bool unreserved_text(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

bool email_link_origin_allowed(release_channel::Channel channel, std::string_view text) {
  if (channel != release_channel::Channel::Local) return desktop_signin::is_channel_api_origin(channel, text);
  if (text.ends_with('/')) text.remove_suffix(1);
  constexpr std::string_view kScheme = "http://";
  if (!text.starts_with(kScheme)) return false;
  text.remove_prefix(kScheme.size());
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (!text.starts_with(host)) continue;
    std::string_view rest = text.substr(host.size());
    if (rest.empty()) return true;
    if (rest.front() != ':') continue;
    rest.remove_prefix(1);
    if (rest.empty() || rest.size() > 5) return false;
    for (char c : rest)
      if (c < '0' || c > '9') return false;
    return true;
  }
  return false;
}

std::expected<EmailLink, std::string> check_email_link_app(release_channel::Channel channel, std::string_view link) {
  const auto invalid = [] { return std::unexpected(std::string(kInvalidEmailLink)); };
  if (link.size() > kMaxEmailLinkBytes) return invalid();
  const std::size_t colon = link.find(':');
  if (colon == std::string_view::npos || colon == 0) return invalid();
  const std::string_view scheme_text = link.substr(0, colon);
  for (char c : scheme_text)
    if (!is_scheme_char(c)) return invalid();
  const std::string scheme = lowered(scheme_text);
  const std::string_view want = channel == release_channel::Channel::Local ? "korvel-local-dev-app" : "korvel-app";
  if (scheme != want) return invalid();
  std::string_view rest = link.substr(colon + 1);
  if (!rest.starts_with("//")) return invalid();
  rest.remove_prefix(2);
  if (rest.find('#') != std::string_view::npos) return invalid();
  std::optional<std::string_view> query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!path.empty() && path != "/") return invalid();
  // No user information and no port: the authority is a bare host name.
  if (authority.empty() || authority.find_first_of("@:[]%\\ ") != std::string_view::npos) return invalid();
  const std::string host = lowered(authority);

  Params params = query ? query_pairs(*query) : Params{};
  std::vector<std::string> origins;
  Params others;
  for (auto& p : params) {
    if (p.first == "origin")
      origins.push_back(std::move(p.second));
    else
      others.push_back(std::move(p));
  }
  if (origins.size() > 1) return invalid();
  if (origins.size() == 1 && !email_link_origin_allowed(channel, origins[0])) return invalid();
  if (origins.empty() && channel == release_channel::Channel::Preview) return invalid();

  const auto value_of = [&](std::string_view key) -> std::optional<std::string> {
    std::optional<std::string> found;
    for (const auto& [k, v] : others)
      if (k == key) {
        if (found) return std::nullopt;
        found = v;
      }
    return found;
  };
  if (host == "email-verified") {
    if (!others.empty()) return invalid();
    if (query && origins.size() != 1) return invalid();
    return EmailLink{EmailLink::Kind::email_verified, {}, {}};
  }
  if (host == "reset-password") {
    if (others.size() != 2) return invalid();
    auto code = value_of("code");
    auto state = value_of("state");
    if (!code || !state || !unreserved_text(*code, 16, 512) || !unreserved_text(*state, 16, 128)) return invalid();
    return EmailLink{EmailLink::Kind::reset, std::move(*code), std::move(*state)};
  }
  if (host == "sign-in") {
    if (others.size() != 1) return invalid();
    auto state = value_of("state");
    if (!state || !unreserved_text(*state, 16, 128)) return invalid();
    return EmailLink{EmailLink::Kind::sign_in, {}, std::move(*state)};
  }
  return invalid();
}

}  // namespace app_lib::lib
