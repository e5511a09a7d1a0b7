#include "app_lib/desktop_app_links/link_policy.hpp"

#include <array>


namespace app_lib::desktop_app_links {
namespace {

constexpr std::array<std::string_view, 12> kAppSchemes = {"tg",     "music",  "slack",   "figma",   "zoomus",  "notion",
                                                          "linear", "spotify", "zoommtg", "msteams", "discord", "whatsapp"};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes read as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = length == 1 ? byte : byte & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  i += length;
  return cp;
}

bool is_control(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool has_quote_or_control(std::string_view text, bool white_space_too) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    if (cp == '"' || is_control(cp) || (white_space_too && is_white_space(cp))) return true;
  }
  return false;
}

bool is_app_scheme(std::string_view scheme) {
  for (const auto candidate : kAppSchemes)
    if (candidate == scheme) return true;
  return false;
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(text[0])) return std::nullopt;
  for (const char c : text.substr(0, colon))
    if (!(is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  return lower(text.substr(0, colon));
}

std::optional<std::string> url_host(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view authority = text.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::optional<std::string> normalized_url_host(std::string_view text) {
  auto host = url_host(text);
  if (!host) return std::nullopt;
  while (!host->empty() && host->back() == '.') host->pop_back();
  if (host->empty() && !url_host(text)->empty()) return std::nullopt;
  return lower(*host);
}

bool is_allowed_web_url(std::string_view text) {
  if (has_quote_or_control(text, false)) return false;
  if (text.starts_with("https://")) return true;
  if (!text.starts_with("http://")) return false;
  const auto host = url_host(text);
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "::1");
}

std::optional<std::string> normalize_app_link(std::string_view text) {
  if (has_quote_or_control(text, true)) return std::nullopt;
  const auto scheme = url_scheme(text);
  if (!scheme || !is_app_scheme(*scheme)) return std::nullopt;
  return *scheme + std::string(text.substr(text.find(':')));
}

std::string app_link_refusal(std::string_view text) {
  const auto scheme = url_scheme(text);
  if (!scheme || *scheme == "http" || *scheme == "https") return "Only https:// or local http:// URLs are allowed";
  if (is_app_scheme(*scheme))
    return "app_link_refused: this " + *scheme +
           ": link has quotes, spaces or control characters; send it percent-encoded.";
  return "app_link_refused: " + *scheme +
         ": links can't be opened here; open the app by name, then use its keys or controls.";
}

}  // namespace app_lib::desktop_app_links
