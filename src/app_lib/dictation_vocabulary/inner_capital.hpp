#pragma once
// Whether a vocabulary word has an uppercase letter after its first character (iPhone,
// McDonald), which the vocabulary matcher takes into account when it builds its tables.
#include <string_view>

namespace app_lib::dictation_vocabulary {

// Trims Unicode white space at both ends; an empty word answers false. Otherwise true when a
// character after the first is A to Z or, above U+00BF, an uppercase character of Unicode.
bool has_inner_capital(std::string_view word);

}  // namespace app_lib::dictation_vocabulary
