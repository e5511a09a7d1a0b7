#include "app_lib/companion_core/desktop_option_pick.hpp"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_semantic_search.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_option_pick {
namespace {

using desktop_semantic_search::collapse_whitespace;
using desktop_semantic_search::is_alphanumeric;

constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};

// The character ending just before byte `at`, or none at the start.
std::optional<char32_t> char_before(std::string_view text, std::size_t at) {
  if (at == 0) return std::nullopt;
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return base::text::next_code_point(text, pos);
}

std::optional<char32_t> char_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  return base::text::next_code_point(text, at);
}

bool whole_words(std::string_view name, std::string_view wanted) {
  for (auto at = name.find(wanted); at != std::string_view::npos; at = name.find(wanted, at + 1)) {
    auto before = char_before(name, at);
    auto after = char_at(name, at + wanted.size());
    if ((!before || !is_alphanumeric(*before)) && (!after || !is_alphanumeric(*after))) return true;
  }
  return false;
}

bool without_parenthesis(std::string_view name, std::string_view wanted) {
  const auto trimmed = base::text::trim_white_space_end(name);
  if (!trimmed.ends_with(')')) return false;
  const auto open = trimmed.rfind('(');
  if (open == std::string_view::npos) return false;
  const auto head = base::text::trim_white_space_end(trimmed.substr(0, open));
  return !head.empty() && head == wanted;
}

bool is_letter(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_month(std::string_view text) { return std::ranges::find(kMonths, text) != kMonths.end(); }

// Only a month's name is matched by its abbreviation: a prefix of any other word names a
// different thing ("Mar" is not "marketing").
bool abbreviation(std::string_view name, std::string_view wanted) {
  if (!is_month(wanted)) return false;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = base::text::next_code_point(name, pos);
    if (!is_letter(c)) return false;
    ++chars;
  }
  return chars >= 3 && chars <= base::text::char_count(wanted) && wanted.starts_with(name);
}

std::optional<std::size_t> month_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n > 12) return std::nullopt;
  }
  if (n < 1) return std::nullopt;
  return n;
}

std::string quoted_list(const std::vector<std::string>& options, const std::vector<std::size_t>& indices) {
  std::string out;
  for (std::size_t i = 0; i < indices.size() && i < 12; ++i) {
    if (i) out += ", ";
    out += '"' + options[indices[i]] + '"';
  }
  return out;
}

}  // namespace

MatchResult match_option_passes(const std::vector<std::string>& options, std::string_view wanted) {
  using Test = bool (*)(std::string_view, std::string_view);
  const std::array<Test, 4> tests = {
      [](std::string_view name, std::string_view w) { return name == w; },
      without_parenthesis,
      whole_words,
      abbreviation,
  };
  for (auto test : tests) {
    std::vector<std::size_t> accepted;
    for (std::size_t i = 0; i < options.size(); ++i)
      if (test(options[i], wanted)) accepted.push_back(i);
    if (accepted.size() == 1) return OneMatch{accepted[0]};
    if (accepted.size() > 1) return SeveralMatches{std::move(accepted)};
  }
  return NoMatch{};
}

MatchResult match_option(const std::vector<std::string>& options, std::string_view wanted) {
  const std::string normalised = collapse_whitespace(wanted);
  if (normalised.empty()) return NoMatch{};
  std::vector<std::string> names;
  names.reserve(options.size());
  for (const auto& o : options) names.push_back(collapse_whitespace(o));
  auto result = match_option_passes(names, normalised);
  if (std::holds_alternative<NoMatch>(result)) {
    if (auto month = month_number(normalised)) return match_option_passes(names, kMonths[*month - 1]);
  }
  return result;
}

std::string no_choice_error(std::string_view wanted, const std::vector<std::string>& options, const MatchResult& match) {
  if (const auto* several = std::get_if<SeveralMatches>(&match)) {
    return fmt::format("\"{}\" names several options in this list, so nothing was chosen: {}. Send the option's own name "
                       "as the text",
                       wanted, quoted_list(options, several->indices));
  }
  std::vector<std::size_t> all(options.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return fmt::format(
      "this is a list to choose from, and none of its options is \"{}\"; nothing was chosen. It offers: {}. Send the "
      "option's own name as the text",
      wanted, quoted_list(options, all));
}

}  // namespace app_lib::companion_core::desktop_option_pick
