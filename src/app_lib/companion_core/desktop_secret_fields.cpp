#include "app_lib/companion_core/desktop_secret_fields.hpp"

#include <array>

#include <unicode/unistr.h>

namespace app_lib::companion_core::desktop_secret_fields {
namespace {

constexpr std::array<std::string_view, 13> kSecretWords = {
    "password", "passwd",       "pwd",        "passcode",    "otp",         "one time code", "one time passcode",
    "verification code", "api key", "access token", "secret key", "private key", "recovery code"};
constexpr std::array<std::string_view, 7> kTextEntryRoles = {"Edit",       "ComboBox",   "Document",     "AXTextArea",
                                                             "AXComboBox", "AXTextField", "AXSearchField"};

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

std::string unicode_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

std::string normalise(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += ' ';
    joined += texts[i];
  }
  std::string split;
  char previous = ' ';
  for (char c : joined) {
    if (is_ascii_upper(c) && is_ascii_lower(previous)) split += ' ';
    split += c;
    previous = c;
  }
  const std::string lower = unicode_lower(split);
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    if (lower[i] == '-' || lower[i] == '_') {
      while (i < lower.size() && (lower[i] == '-' || lower[i] == '_')) ++i;
      out += ' ';
      continue;
    }
    out += lower[i++];
  }
  // "card verification code" is a card's security number, not a login code.
  constexpr std::string_view kCard = "card verification code";
  std::vector<std::size_t> hits;
  for (auto at = out.find(kCard); at != std::string::npos; at = out.find(kCard, at + 1)) {
    if (is_whole_word_match(out, at, kCard.size()).first) hits.push_back(at);
  }
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) out.replace(*it, kCard.size(), "card code");
  return out;
}

}  // namespace

std::pair<bool, std::size_t> is_whole_word_match(std::string_view text, std::size_t start, std::size_t length) {
  const std::size_t end = start + length;
  const bool before = start == 0 || !is_word_char(text[start - 1]);
  const bool after = end >= text.size() || !is_word_char(text[end]);
  return {before && after, end};
}

bool secret_words(const std::vector<std::string>& texts) {
  if (texts.empty()) return false;
  const std::string text = normalise(texts);
  for (auto word : kSecretWords) {
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      if (is_whole_word_match(text, at, word.size()).first) return true;
    }
  }
  for (auto at = text.find("pin"); at != std::string::npos; at = text.find("pin", at + 1)) {
    auto [whole, end] = is_whole_word_match(text, at, 3);
    if (whole && std::string_view(text).substr(end, 5) != " code") return true;
  }
  return false;
}

bool is_text_entry_role(std::string_view role) {
  for (auto r : kTextEntryRoles)
    if (r == role) return true;
  return false;
}

std::optional<std::string> secret_text_refusal(const std::vector<std::string>& texts) {
  if (secret_words(texts)) return std::string(kFieldTextSecret);
  return std::nullopt;
}

}  // namespace app_lib::companion_core::desktop_secret_fields
