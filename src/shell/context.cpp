#include "shell/context.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

#include <fmt/format.h>

namespace shell {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.size() - start : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (numeric_rule && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto fail = [&] { return std::unexpected(fmt::format("invalid semantic version: \"{}\"", text)); };
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return fail();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return fail();
    core = core.substr(0, dash);
  }
  std::size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return fail();
  std::size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return fail();
  auto major = parse_number(core.substr(0, d1));
  auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1));
  auto patch = parse_number(core.substr(d2 + 1));
  if (!major || !minor || !patch) return fail();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("invalid URL \"{}\": {}", text, parsed.error().message()));
  boost::urls::url u(*parsed);
  u.normalize();
  Url out;
  out.scheme = std::string(u.scheme());
  out.host = std::string(u.encoded_host());
  if (u.has_port()) out.port = u.port_number();
  out.path = std::string(u.encoded_path());
  out.text = std::string(u.buffer());
  // Web addresses always have a path: "http://host" is "http://host/".
  static constexpr std::string_view kWebSchemes[] = {"http", "https", "ws", "wss", "ftp"};
  if (out.path.empty() && u.has_authority() &&
      std::find(std::begin(kWebSchemes), std::end(kWebSchemes), out.scheme) != std::end(kWebSchemes)) {
    out.path = "/";
    out.text = fmt::format("{}://{}/", u.scheme(), u.encoded_authority());
    if (u.has_query()) out.text += "?" + std::string(u.encoded_query());
    if (u.has_fragment()) out.text += "#" + std::string(u.encoded_fragment());
  }
  return out;
}

const std::vector<std::uint8_t>* AssetTable::find(std::string_view path) const {
  auto it = assets.find(path);
  return it == assets.end() ? nullptr : &it->second;
}

}  // namespace shell
