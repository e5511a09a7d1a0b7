#pragma once
// Recognising the texts that name a secret field (a password, a one-time code, an API key...), so
// that its text is neither read out nor selected for an agent. Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::companion_core::desktop_secret_fields {

inline constexpr std::string_view kFieldTextSecret = "field_text_secret: this field holds a secret; its text stays in the app";

// True when one of the secret words occurs as a whole word in the texts joined by spaces (camel case
// split, Unicode lower case, runs of "-" and "_" read as one space).
bool secret_words(const std::vector<std::string>& texts);
// Whether the match at [start, start + length) of `text` is a whole word (word characters: ASCII
// letters, digits and "_"), and the match's end.
std::pair<bool, std::size_t> is_whole_word_match(std::string_view text, std::size_t start, std::size_t length);
bool is_text_entry_role(std::string_view role);
// The field-text refusal when the texts name a secret.
std::optional<std::string> secret_text_refusal(const std::vector<std::string>& texts);

}  // namespace app_lib::companion_core::desktop_secret_fields
