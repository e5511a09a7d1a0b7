#pragma once
// Whether a heard-as text is made of correctly spelled words: the `real_word` distinction of the
// vocabulary. Blocking (the spell checker): run it on the blocking pool.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/dictation_vocabulary/spell_check.hpp"

namespace app_lib::dictation_vocabulary {

// The dictionary candidates of a locale: "en-US" gives "en_US" then "en"; "auto" or none gives none.
std::vector<std::string> dictionary_candidates(const std::optional<std::string>& locale);

// "invalid text" for an empty or over-long (above 100 characters) trimmed text; false only when
// the checker reports a misspelling.
std::expected<bool, std::string> classify_heard_as(const std::string& text, const std::optional<std::string>& locale,
                                                   const spell_check::SpellCheckService& service);

}  // namespace app_lib::dictation_vocabulary
