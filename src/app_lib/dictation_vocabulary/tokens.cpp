#include "app_lib/dictation_vocabulary/tokens.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "base/text/utf8.hpp"

namespace app_lib::dictation_vocabulary::tokens {

namespace text = base::text;

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<WordToken> tokenize(std::string_view s) {
  std::vector<WordToken> out;
  std::size_t pos = 0;
  std::optional<std::size_t> run_start;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t cp = text::next_code_point(s, pos);
    if (text::is_white_space(cp)) {
      if (run_start) out.push_back(token_bounds(s, *run_start, at));
      run_start.reset();
    } else if (!run_start) {
      run_start = at;
    }
  }
  if (run_start) out.push_back(token_bounds(s, *run_start, s.size()));
  return out;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); }

}  // namespace

WordToken token_bounds(std::string_view s, std::size_t start, std::size_t end) {
  WordToken t{start, end, end, end, end};
  std::size_t pos = start;
  std::optional<std::size_t> first;
  std::size_t last_end = end;
  while (pos < end) {
    const std::size_t at = pos;
    const char32_t cp = text::next_code_point(s, pos);
    if (is_alphanumeric(cp)) {
      if (!first) first = at;
      last_end = pos;
    }
  }
  if (!first) return t;
  t.core_start = *first;
  t.core_end = last_end;
  t.stem_end = last_end;
  const std::string_view core = s.substr(t.core_start, t.core_end - t.core_start);
  const std::size_t n = core.size();
  if (n >= 3 && ends_with(core, "'s")) {
    t.stem_end -= 2;
  } else if (n >= 5 && ends_with(core, "\u2019s")) {
    t.stem_end -= 4;
  } else if (n >= 5 && ends_with(core, "'S")) {
    t.stem_end -= 2;
  } else if (n >= 5 && ends_with(core, "\u2019S")) {
    t.stem_end -= 4;
  } else if ((n == 3 || n == 4) && ends_with(core, "'S")) {
    t.stem_end -= 2;
  }
  return t;
}

std::string lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  const std::u16string wide = text::utf8_to_utf16(s);
  std::u16string lowered(wide.size() + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(reinterpret_cast<UChar*>(lowered.data()), static_cast<int32_t>(lowered.size()),
                                reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()), "",
                                &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = u_strToLower(reinterpret_cast<UChar*>(lowered.data()), length,
                          reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()), "", &status);
  }
  if (U_FAILURE(status)) return std::string(s);
  lowered.resize(static_cast<std::size_t>(length));
  return text::utf16_to_utf8(lowered).value_or(std::string(s));
}

std::string key_of(std::string_view s, const WordToken& token) {
  return lower(s.substr(token.core_start, token.stem_end - token.core_start));
}

std::vector<std::string> token_keys(std::string_view s, const std::vector<WordToken>& tokens, std::size_t from,
                                    std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to && i < tokens.size(); ++i) {
    std::string key = key_of(s, tokens[i]);
    if (!key.empty()) out.push_back(std::move(key));
  }
  return out;
}

std::vector<std::string> all_token_keys(std::string_view s, const std::vector<WordToken>& tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const auto& token : tokens) out.push_back(key_of(s, token));
  return out;
}

std::vector<std::string> text_keys(std::string_view s) {
  const auto tokens = tokenize(s);
  return token_keys(s, tokens, 0, tokens.size());
}

bool ends_sentence(std::string_view s, const WordToken& token) {
  std::string_view run = s.substr(token.start, token.end - token.start);
  for (;;) {
    if (run.empty()) return false;
    if (run.back() == '"' || run.back() == '\'' || run.back() == ')' || run.back() == ']') {
      run.remove_suffix(1);
    } else if (run.ends_with("\u2019") || run.ends_with("\u201D")) {
      run.remove_suffix(3);
    } else {
      break;
    }
  }
  const char last = run.back();
  return last == '.' || last == '!' || last == '?';
}

std::string previous_word(std::string_view s, const std::vector<WordToken>& tokens, std::size_t i) {
  if (i == 0 || i > tokens.size() || ends_sentence(s, tokens[i - 1])) return {};
  return key_of(s, tokens[i - 1]);
}

std::string next_word(std::string_view s, const std::vector<WordToken>& tokens, std::size_t j) {
  if (j >= tokens.size() || j == 0 || ends_sentence(s, tokens[j - 1])) return {};
  return key_of(s, tokens[j]);
}

std::string join_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += ' ';
    out += key;
  }
  return out;
}

std::optional<LearnedContext> learned_context(std::string_view s, std::size_t from, std::size_t to) {
  const auto tokens = tokenize(s);
  if (from >= to || to > tokens.size()) return std::nullopt;
  const auto keys = token_keys(s, tokens, from, to);
  if (keys.empty()) return std::nullopt;
  return LearnedContext{join_keys(keys), previous_word(s, tokens, from), next_word(s, tokens, to)};
}

}  // namespace app_lib::dictation_vocabulary::tokens
