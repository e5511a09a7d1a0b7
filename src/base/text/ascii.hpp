#pragma once
// ASCII-only text helpers for protocol words and settings, where the locale must not matter.
#include <string_view>

namespace base::text {

// Equal when compared with ASCII letters folded to lower case (other bytes as they are).
constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// Without the ASCII blanks (space, tab, line feed, carriage return, form feed, vertical tab) at
// either end.
constexpr std::string_view trim_ascii_blank(std::string_view text) {
  constexpr std::string_view blank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

}  // namespace base::text
