#pragma once
// The canonical form of a close summary: the one text that is journaled, posted and digested.
#include <expected>
#include <string>
#include <string_view>

#include "app_lib/companion_core/exact_close/records.hpp"

namespace app_lib::companion_core::cli_runner::exact_close_summary {

inline constexpr std::size_t kMaxSummaryChars = 20000;

// True for the characters trimmed from both ends of summaries and failure details: U+0009 to
// U+000D, U+001C to U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool is_summary_trim_char(char32_t cp);

// The text without those characters at either end; the inside stays untouched.
std::string_view trim_summary_text(std::string_view text);

// The trimmed text, or BlankSummary (nothing left), SummaryHasNul, SummaryTooLong (more than
// 20,000 characters).
std::expected<std::string, exact_close::ExactCloseValidationError> canonical_summary(std::string_view text);

}  // namespace app_lib::companion_core::cli_runner::exact_close_summary
