#include "app_lib/dictation_vocabulary/inner_capital.hpp"

#include <unicode/uchar.h>

#include "base/text/utf8.hpp"

namespace app_lib::dictation_vocabulary {

bool has_inner_capital(std::string_view word) {
  const std::string_view trimmed = base::text::trim_white_space(word);
  if (trimmed.empty()) return false;
  std::size_t pos = 0;
  base::text::next_code_point(trimmed, pos);  // the first character, whatever its length
  while (pos < trimmed.size()) {
    const char32_t cp = base::text::next_code_point(trimmed, pos);
    if (cp >= U'A' && cp <= U'Z') return true;
    if (cp > 0xBF && u_isUUppercase(static_cast<UChar32>(cp))) return true;
  }
  return false;
}

}  // namespace app_lib::dictation_vocabulary
