#include "app_lib/companion_core/cli_runner/exact_close_summary.hpp"

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::cli_runner::exact_close_summary {

using exact_close::ExactCloseValidationError;

bool is_summary_trim_char(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_summary_text(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_summary_trim_char(base::text::next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_summary_trim_char(base::text::next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::expected<std::string, ExactCloseValidationError> canonical_summary(std::string_view text) {
  const std::string_view trimmed = trim_summary_text(text);
  if (trimmed.empty()) return std::unexpected(ExactCloseValidationError{ExactCloseValidationError::Kind::BlankSummary, {}});
  if (trimmed.find('\0') != std::string_view::npos)
    return std::unexpected(ExactCloseValidationError{ExactCloseValidationError::Kind::SummaryHasNul, {}});
  if (exact_close::char_count(trimmed) > kMaxSummaryChars)
    return std::unexpected(ExactCloseValidationError{ExactCloseValidationError::Kind::SummaryTooLong, {}});
  return std::string(trimmed);
}

}  // namespace app_lib::companion_core::cli_runner::exact_close_summary
