#pragma once
// Glob patterns of the access table: window labels and URL allow lists.
#include <string_view>

namespace shell {

// Whole-string, case-sensitive glob match. `*` matches any run of characters (separators
// included) and the empty run; a run of stars such as `**` means the same; `?` matches one
// character; `[set]`, `[a-z]` and `[!set]` match one character of (or not of) a set, so `[?]`
// is a literal question mark. A malformed pattern (an unclosed bracket) matches nothing.
bool glob_match(std::string_view pattern, std::string_view text);

// False when the pattern has an unclosed bracket expression.
bool glob_valid(std::string_view pattern);

}  // namespace shell
