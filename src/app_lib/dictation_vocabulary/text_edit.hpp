#pragma once
// Word fixes in a dictated text: a range of tokens (tokens.hpp) replaced by the word the user
// meant, keeping the range's leading punctuation and its trailing part (possessive ending,
// trailing punctuation).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/dictation_anywhere/history.hpp"

namespace app_lib::dictation_vocabulary::text_edit {

inline constexpr std::string_view kInvalidWordFix = "dictation history: invalid word fix";

std::optional<std::vector<std::string>> range_keys(std::string_view text, std::size_t from, std::size_t to);
std::optional<std::string> replace_range(std::string_view text, std::size_t from, std::size_t to, std::string_view word);
// Nothing unless the key sequence occurs exactly once (occurrences counted without overlap).
std::optional<std::string> replace_unique(std::string_view text, const std::vector<std::string>& keys,
                                          std::string_view word);
std::string splice(std::string_view before, std::string_view leading, std::string_view word, std::string_view trailing,
                   std::string_view after);

// Replaces the range in the record's raw text and, when unambiguous, in its polished text.
std::expected<void, std::string> fix_word(dictation_anywhere::history::History& history,
                                          const dictation_anywhere::history::Context& ctx, std::string_view history_id,
                                          std::size_t from, std::size_t to, std::string_view word);

}  // namespace app_lib::dictation_vocabulary::text_edit
