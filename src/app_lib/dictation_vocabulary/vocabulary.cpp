#include "app_lib/dictation_vocabulary/vocabulary.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <mutex>

#include "app_lib/dictation_vocabulary/inner_capital.hpp"
#include "app_lib/dictation_vocabulary/tokens.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::dictation_vocabulary {

namespace text = base::text;

constexpr auto json_record(const HeardAs*) {
  using T = HeardAs;
  namespace j = base::json;
  return j::record<T>("HeardAs", j::field<&T::text>("text"), j::field<&T::real_word>("real_word"),
                      j::field<&T::contexts>("contexts", j::defaulted));
}
constexpr auto json_record(const VocabularyWord*) {
  using T = VocabularyWord;
  namespace j = base::json;
  return j::record<T>("VocabularyWord", j::field<&T::text>("text"), j::field<&T::real_word>("real_word"),
                      j::field<&T::heard_as>("heard_as", j::defaulted));
}
KORVEL_JSON_HOOKS(HeardAs)
KORVEL_JSON_HOOKS(VocabularyWord)

namespace built_in {

std::optional<std::string> valid_text(std::string_view raw) {
  const std::string_view trimmed = text::trim_white_space(raw);
  if (text::char_count(trimmed) > kMaxTextChars) return std::nullopt;
  if (tokens::text_keys(trimmed).empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<VocabularyWord> built_in_words(std::vector<VocabularyWord> words) {
  VocabularyWord word;
  auto found = std::find_if(words.begin(), words.end(),
                            [](const VocabularyWord& w) { return text::equals_ignoring_ascii_case(w.text, "korvel"); });
  if (found != words.end()) {
    word = std::move(*found);
    words.erase(found);
  }
  word.text = std::string(kWord);
  word.real_word = false;
  const auto is_karvel = [](std::string_view t) { return text::equals_ignoring_ascii_case(t, "karvel"); };
  bool has_karvel = std::any_of(word.heard_as.begin(), word.heard_as.end(),
                                [&](const HeardAs& h) { return is_karvel(h.text); });
  for (const auto& other : words) {
    if (is_karvel(other.text)) has_karvel = true;
    for (const auto& h : other.heard_as)
      if (is_karvel(h.text)) has_karvel = true;
  }
  if (!has_karvel && word.heard_as.size() < kMaxHeardAs) word.heard_as.push_back({std::string(kHeardAs), false, {}});
  words.insert(words.begin(), std::move(word));
  return words;
}

}  // namespace built_in

std::vector<VocabularyWord> normalize(const std::vector<VocabularyWord>& words) {
  std::vector<VocabularyWord> out;
  for (const auto& word : words) {
    if (out.size() >= kMaxWords) break;
    auto word_text = built_in::valid_text(word.text);
    if (!word_text) continue;
    VocabularyWord kept{std::move(*word_text), word.real_word, {}};
    for (const auto& heard : word.heard_as) {
      if (kept.heard_as.size() >= kMaxHeardAs) break;
      auto heard_text = built_in::valid_text(heard.text);
      if (!heard_text || tokens::text_keys(*heard_text).size() > kMaxHeardAsKeys) continue;
      HeardAs h{std::move(*heard_text), heard.real_word, {}};
      for (const auto& [left, right] : heard.contexts) {
        const std::string_view l = text::trim_white_space(left);
        const std::string_view r = text::trim_white_space(right);
        if (text::char_count(l) > kMaxContextChars || text::char_count(r) > kMaxContextChars) continue;
        h.contexts.emplace_back(std::string(l), std::string(r));
      }
      if (h.contexts.size() > kMaxContexts)
        h.contexts.erase(h.contexts.begin(), h.contexts.end() - static_cast<std::ptrdiff_t>(kMaxContexts));
      kept.heard_as.push_back(std::move(h));
    }
    out.push_back(std::move(kept));
  }
  return out;
}

namespace spelling {

namespace {
std::u32string concatenated(std::string_view s) {
  std::u32string out;
  for (const auto& key : tokens::text_keys(s)) {
    std::size_t pos = 0;
    while (pos < key.size()) out.push_back(text::next_code_point(key, pos));
  }
  return out;
}
}  // namespace

bool is_spelling_variant(std::string_view heard, std::string_view word) {
  const std::u32string w = concatenated(word);
  const std::u32string s = concatenated(heard);
  if (w.size() < kMinVariantChars) return false;
  const std::size_t longer = std::max(w.size(), s.size());
  const std::size_t shorter = std::min(w.size(), s.size());
  if (longer - shorter > 1) return false;
  if (s == w) return true;
  if (longer != shorter) {
    const std::u32string& big = w.size() > s.size() ? w : s;
    const std::u32string& small = w.size() > s.size() ? s : w;
    std::size_t i = 0;
    while (i < small.size() && small[i] == big[i]) ++i;
    return std::equal(small.begin() + static_cast<std::ptrdiff_t>(i), small.end(),
                      big.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
  std::vector<std::size_t> diffs;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (w[i] != s[i]) diffs.push_back(i);
  if (diffs.size() == 1) return true;
  return diffs.size() == 2 && diffs[1] == diffs[0] + 1 && w[diffs[0]] == s[diffs[1]] && w[diffs[1]] == s[diffs[0]];
}

}  // namespace spelling

namespace matcher {

namespace {

// The longest run of non-alphanumeric characters at the start (or end) of a text.
std::string leading_run(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (tokens::is_alphanumeric(text::next_code_point(s, next))) break;
    pos = next;
  }
  return std::string(s.substr(0, pos));
}

std::string trailing_run(std::string_view s) {
  std::size_t after_last = 0;
  std::size_t pos = 0;
  while (pos < s.size())
    if (tokens::is_alphanumeric(text::next_code_point(s, pos))) after_last = pos;
  return std::string(s.substr(after_last));
}

bool is_upper_char(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return true;
  return cp >= 0xC0 && u_isUUppercase(static_cast<UChar32>(cp));
}
bool is_lower_char(char32_t cp) {
  if (cp >= 'a' && cp <= 'z') return true;
  return cp >= 0xAA && u_isULowercase(static_cast<UChar32>(cp));
}

// The first character in its full upper-case mapping, the rest unchanged.
std::string capitalised(std::string_view s) {
  std::size_t pos = 0;
  const char32_t first = text::next_code_point(s, pos);
  std::string one;
  text::append_utf8(one, first);
  const std::u16string wide = text::utf8_to_utf16(one);
  char16_t upper[16] = {};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToUpper(reinterpret_cast<UChar*>(upper), 16, reinterpret_cast<const UChar*>(wide.data()),
                                 static_cast<int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return std::string(s);
  auto mapped = text::utf16_to_utf8(std::u16string_view(upper, static_cast<std::size_t>(n)));
  if (!mapped) return std::string(s);
  return *mapped + std::string(s.substr(pos));
}

char32_t char_at(std::string_view s, std::size_t pos) { return pos < s.size() ? text::next_code_point(s, pos) : 0; }

}  // namespace

void insert_entry(Table& table, std::vector<std::string> keys, const std::string& replacement,
                  std::vector<ContextPair> contexts, bool from_word) {
  if (keys.empty()) return;
  auto& list = table[keys.front()];
  for (const auto& entry : list)
    if (entry.keys == keys) return;
  MatchEntry entry;
  entry.keys = std::move(keys);
  entry.replacement = replacement;
  entry.prefix = leading_run(replacement);
  entry.suffix = entry.prefix.size() == replacement.size() ? std::string() : trailing_run(replacement);
  entry.contexts = std::move(contexts);
  entry.requires_affixes = from_word && (!entry.prefix.empty() || !entry.suffix.empty());
  list.push_back(std::move(entry));
}

VocabularyMatcher build_matcher(std::vector<VocabularyWord> words) {
  VocabularyMatcher m;
  for (const auto& word : words) {
    const auto k = tokens::text_keys(word.text);
    if (!word.real_word || has_inner_capital(word.text)) insert_entry(m.unconditional, k, word.text, {}, true);
    for (const auto& heard : word.heard_as) {
      auto h = tokens::text_keys(heard.text);
      if (h == k) continue;
      if (!heard.real_word || spelling::is_spelling_variant(heard.text, word.text)) {
        insert_entry(m.unconditional, std::move(h), word.text, {}, false);
      } else if (!heard.contexts.empty()) {
        std::vector<ContextPair> contexts;
        for (const auto& [left, right] : heard.contexts)
          contexts.emplace_back(tokens::join_keys(tokens::text_keys(left)), tokens::join_keys(tokens::text_keys(right)));
        insert_entry(m.contextual, std::move(h), word.text, std::move(contexts), false);
      }
    }
  }
  for (auto* table : {&m.unconditional, &m.contextual})
    for (auto& [key, list] : *table)
      std::stable_sort(list.begin(), list.end(),
                       [](const MatchEntry& a, const MatchEntry& b) { return a.keys.size() > b.keys.size(); });
  m.words = std::move(words);
  return m;
}

namespace {

// One pass over a text already split into tokens and keys.
Applied apply_tokens(std::string_view s, const std::vector<tokens::WordToken>& toks,
                     const std::vector<std::string>& keys, const Table& table, bool use_contexts) {
  std::string out;
  std::size_t cursor = 0;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < toks.size()) {
    auto found = keys[i].empty() ? table.end() : table.find(keys[i]);
    if (found == table.end()) {
      ++i;
      continue;
    }
    const MatchEntry* accepted = nullptr;
    for (const auto& entry : found->second) {
      const std::size_t n = entry.keys.size();
      if (i + n > toks.size()) continue;
      if (!std::equal(entry.keys.begin(), entry.keys.end(), keys.begin() + static_cast<std::ptrdiff_t>(i))) continue;
      const auto& first = toks[i];
      const auto& last = toks[i + n - 1];
      const std::string_view leading = s.substr(first.start, first.core_start - first.start);
      const std::string_view trailing = s.substr(last.stem_end, last.end - last.stem_end);
      if (entry.requires_affixes && (!leading.ends_with(entry.prefix) || !trailing.starts_with(entry.suffix)))
        continue;
      bool inner_end = false;
      for (std::size_t t = i; t + 1 < i + n; ++t)
        if (tokens::ends_sentence(s, toks[t])) inner_end = true;
      if (inner_end) continue;
      if (use_contexts) {
        const ContextPair around{tokens::previous_word(s, toks, i), tokens::next_word(s, toks, i + n)};
        if (std::find(entry.contexts.begin(), entry.contexts.end(), around) == entry.contexts.end()) continue;
      }
      accepted = &entry;
      break;
    }
    if (!accepted) {
      ++i;
      continue;
    }
    const std::size_t n = accepted->keys.size();
    const auto& first = toks[i];
    const auto& last = toks[i + n - 1];
    std::string replacement = accepted->replacement;
    const bool sentence_start = i == 0 || tokens::ends_sentence(s, toks[i - 1]);
    if (sentence_start && is_upper_char(char_at(s, first.core_start)) && is_lower_char(char_at(replacement, 0)))
      replacement = capitalised(replacement);
    std::string_view leading = s.substr(first.start, first.core_start - first.start);
    std::string_view trailing = s.substr(last.stem_end, last.end - last.stem_end);
    if (!accepted->prefix.empty() && leading.ends_with(accepted->prefix)) leading.remove_suffix(accepted->prefix.size());
    if (!accepted->suffix.empty() && trailing.starts_with(accepted->suffix)) trailing.remove_prefix(accepted->suffix.size());
    std::string replaced;
    replaced.reserve(leading.size() + replacement.size() + trailing.size());
    replaced.append(leading).append(replacement).append(trailing);
    if (replaced != s.substr(first.start, last.end - first.start)) {
      if (out.capacity() == 0) out.reserve(s.size() + 16);
      out.append(s.substr(cursor, first.start - cursor));
      out += replaced;
      cursor = last.end;
      ++count;
    }
    i += n;
  }
  if (count == 0) return {std::string(s), 0};
  out.append(s.substr(cursor));
  return {std::move(out), count};
}

}  // namespace

Applied apply_table(std::string_view s, const Table& table, bool use_contexts) {
  if (table.empty()) return {std::string(s), 0};
  const auto toks = tokens::tokenize(s);
  return apply_tokens(s, toks, tokens::all_token_keys(s, toks), table, use_contexts);
}

std::optional<Applied> apply(const VocabularyMatcher& m, std::string_view s, bool use_contexts) {
  if (m.unconditional.empty() && (!use_contexts || m.contextual.empty())) return std::nullopt;
  // The text is split once; a second split is needed only when the first pass changed it.
  const auto toks = tokens::tokenize(s);
  const auto keys = tokens::all_token_keys(s, toks);
  Applied first = m.unconditional.empty() ? Applied{std::string(s), 0}
                                          : apply_tokens(s, toks, keys, m.unconditional, false);
  std::size_t total = first.replacements;
  if (use_contexts && !m.contextual.empty()) {
    Applied second = first.replacements == 0 ? apply_tokens(s, toks, keys, m.contextual, true)
                                             : apply_table(first.text, m.contextual, true);
    total += second.replacements;
    first.text = std::move(second.text);
  }
  if (total == 0) return std::nullopt;
  return Applied{std::move(first.text), total};
}

}  // namespace matcher

DictationVocabulary::DictationVocabulary()
    : matcher_(std::make_shared<const matcher::VocabularyMatcher>(matcher::build_matcher(built_in::built_in_words({})))) {}

MatcherHandle DictationVocabulary::snapshot() const {
  std::shared_lock lock(mutex_);
  return matcher_;
}

void DictationVocabulary::replace(MatcherHandle matcher) {
  MatcherHandle old;
  {
    std::unique_lock lock(mutex_);
    old = std::exchange(matcher_, std::move(matcher));
  }
  // `old` goes with its last snapshot, outside the lock.
}

void set_vocabulary(DictationVocabulary& vocabulary, const std::vector<VocabularyWord>& words) {
  auto built = std::make_shared<const matcher::VocabularyMatcher>(
      matcher::build_matcher(built_in::built_in_words(normalize(words))));
  vocabulary.replace(std::move(built));
}

MatcherHandle snapshot(const DictationVocabulary& vocabulary) { return vocabulary.snapshot(); }

std::vector<PromptWord> prompt_words(const DictationVocabulary& vocabulary) {
  const auto m = vocabulary.snapshot();
  std::vector<PromptWord> out;
  out.reserve(m->words.size());
  for (const auto& word : m->words) {
    PromptWord p{word.text, {}};
    for (const auto& heard : word.heard_as) p.heard_as.push_back({heard.text, heard.real_word});
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace app_lib::dictation_vocabulary
