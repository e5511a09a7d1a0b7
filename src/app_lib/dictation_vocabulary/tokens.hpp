#pragma once
// The vocabulary's view of a text: white-space separated tokens, each with its alphanumeric core,
// its stem (the core less a possessive ending) and its key (the stem in full lower case). The
// matcher, the learned contexts and the word fixes all work on these.
//
// Pure functions of their arguments; safe from any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::dictation_vocabulary::tokens {

// Byte offsets into the text, all on character boundaries:
//   text[start..core_start)  leading part      text[core_start..stem_end)  stem
//   text[stem_end..end)      trailing part (possessive ending and trailing punctuation)
// A run without letters or digits has core_start = stem_end = core_end = end.
struct WordToken {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t core_start = 0;
  std::size_t core_end = 0;
  std::size_t stem_end = 0;
  bool operator==(const WordToken&) const = default;
};

// Whether a character counts as a letter or digit: Unicode Alphabetic, or Numeric of general
// category Nd, Nl or No.
bool is_alphanumeric(char32_t cp);

// Every maximal run of characters without the White_Space property, in text order.
std::vector<WordToken> tokenize(std::string_view text);
// The core and stem offsets of the run text[start..end).
WordToken token_bounds(std::string_view text, std::size_t start, std::size_t end);

// The full lower case of a text (the default mapping, final sigma included).
std::string lower(std::string_view text);
// The token's key: its stem in lower case, empty without letters or digits.
std::string key_of(std::string_view text, const WordToken& token);
// The keys of tokens [from, to), empty keys left out.
std::vector<std::string> token_keys(std::string_view text, const std::vector<WordToken>& tokens, std::size_t from,
                                    std::size_t to);
// One key per token, empty ones kept, so positions match token indexes.
std::vector<std::string> all_token_keys(std::string_view text, const std::vector<WordToken>& tokens);
// The keys of a whole text, empty keys left out.
std::vector<std::string> text_keys(std::string_view text);

// Whether the token ends a sentence: its run, less trailing closing quotes and brackets, ends
// with ".", "!" or "?".
bool ends_sentence(std::string_view text, const WordToken& token);
// The word before tokens starting at `i`: empty at the start or after a sentence end.
std::string previous_word(std::string_view text, const std::vector<WordToken>& tokens, std::size_t i);
// The word after a phrase ending before token `j`: empty at the end or when token j - 1 ends a
// sentence.
std::string next_word(std::string_view text, const std::vector<WordToken>& tokens, std::size_t j);

// The heard phrase of a word range and its neighbour words, as the matcher compares them.
struct LearnedContext {
  std::string heard;
  std::string left;
  std::string right;
  bool operator==(const LearnedContext&) const = default;
};
inline constexpr std::string_view kInvalidWordRange = "invalid word range";
// Nothing when from >= to, `to` passes the tokens, or the range has no key.
std::optional<LearnedContext> learned_context(std::string_view text, std::size_t from, std::size_t to);

// Keys joined with single spaces.
std::string join_keys(const std::vector<std::string>& keys);

}  // namespace app_lib::dictation_vocabulary::tokens
