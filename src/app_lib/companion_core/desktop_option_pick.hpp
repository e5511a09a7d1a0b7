#pragma once
// Which option of a list the pasted text names: its exact name, its name without a trailing
// parenthesis ("English" for "English (United States)"), the text as whole words of the name, or
// a name the text begins with ("Sep" for "september"); a month number 1 to 12 is tried as the
// month's English name when nothing else matched. Texts are compared with their white space
// collapsed and in Unicode lower case. A name matches by being the beginning of the text only when
// the text is a month's name: a prefix of another word is not an abbreviation of it. Pure
// functions, safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app_lib::companion_core::desktop_option_pick {

struct NoMatch {
  friend bool operator==(const NoMatch&, const NoMatch&) = default;
};
struct OneMatch {
  std::size_t index = 0;
  friend bool operator==(const OneMatch&, const OneMatch&) = default;
};
struct SeveralMatches {
  std::vector<std::size_t> indices;
  friend bool operator==(const SeveralMatches&, const SeveralMatches&) = default;
};
using MatchResult = std::variant<NoMatch, OneMatch, SeveralMatches>;

MatchResult match_option(const std::vector<std::string>& options, std::string_view wanted);
// One attempt over already normalised texts: the four tests in order, the first that accepts any
// option decides.
MatchResult match_option_passes(const std::vector<std::string>& normalised_options, std::string_view normalised_wanted);
// The refusal for none or several (the first 12 options concerned, quoted).
std::string no_choice_error(std::string_view wanted, const std::vector<std::string>& options, const MatchResult& match);

}  // namespace app_lib::companion_core::desktop_option_pick
