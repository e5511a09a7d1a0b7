#include "app_lib/dictation_vocabulary/text_edit.hpp"

#include "app_lib/dictation_vocabulary/tokens.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::dictation_vocabulary::text_edit {

namespace {

std::string splice_tokens(std::string_view text, const std::vector<tokens::WordToken>& toks, std::size_t from,
                          std::size_t to, std::string_view word) {
  const auto& f = toks[from];
  const auto& l = toks[to - 1];
  return splice(text.substr(0, f.start), text.substr(f.start, f.core_start - f.start), word,
                text.substr(l.stem_end, l.end - l.stem_end), text.substr(l.end));
}

}  // namespace

std::string splice(std::string_view before, std::string_view leading, std::string_view word, std::string_view trailing,
                   std::string_view after) {
  std::string out;
  out.reserve(before.size() + leading.size() + word.size() + trailing.size() + after.size());
  out.append(before).append(leading).append(word).append(trailing).append(after);
  return out;
}

std::optional<std::vector<std::string>> range_keys(std::string_view text, std::size_t from, std::size_t to) {
  const auto toks = tokens::tokenize(text);
  if (from >= to || to > toks.size()) return std::nullopt;
  auto keys = tokens::token_keys(text, toks, from, to);
  if (keys.empty()) return std::nullopt;
  return keys;
}

std::optional<std::string> replace_range(std::string_view text, std::size_t from, std::size_t to,
                                         std::string_view word) {
  const std::string_view trimmed = base::text::trim_white_space(word);
  const auto toks = tokens::tokenize(text);
  if (from >= to || trimmed.empty() || to > toks.size()) return std::nullopt;
  return splice_tokens(text, toks, from, to, trimmed);
}

std::optional<std::string> replace_unique(std::string_view text, const std::vector<std::string>& keys,
                                          std::string_view word) {
  const std::string_view trimmed = base::text::trim_white_space(word);
  if (keys.empty() || trimmed.empty()) return std::nullopt;
  const auto toks = tokens::tokenize(text);
  const auto all = tokens::all_token_keys(text, toks);
  std::optional<std::size_t> found;
  std::size_t i = 0;
  while (i + keys.size() <= all.size()) {
    if (std::equal(keys.begin(), keys.end(), all.begin() + static_cast<std::ptrdiff_t>(i))) {
      if (found) return std::nullopt;
      found = i;
      i += keys.size();
    } else {
      ++i;
    }
  }
  if (!found) return std::nullopt;
  return splice_tokens(text, toks, *found, *found + keys.size(), trimmed);
}

std::expected<void, std::string> fix_word(dictation_anywhere::history::History& history,
                                          const dictation_anywhere::history::Context& ctx, std::string_view history_id,
                                          std::size_t from, std::size_t to, std::string_view word) {
  return history.update(ctx, history_id, [&](dictation_anywhere::Record& r) -> std::expected<void, std::string> {
    auto keys = range_keys(r.raw, from, to);
    if (!keys) return std::unexpected(std::string(kInvalidWordFix));
    auto raw = replace_range(r.raw, from, to, word);
    if (!raw) return std::unexpected(std::string(kInvalidWordFix));
    r.raw = std::move(*raw);
    if (r.enhanced)
      if (auto enhanced = replace_unique(*r.enhanced, *keys, word)) r.enhanced = std::move(*enhanced);
    return {};
  });
}

}  // namespace app_lib::dictation_vocabulary::text_edit
