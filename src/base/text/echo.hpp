#pragma once
// What an error text repeats of the input it refuses: enough to recognise it, never the whole of
// a large input.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::text {

inline constexpr std::size_t kEchoLimit = 120;  // characters

// The input itself when it has at most kEchoLimit characters; otherwise its first kEchoLimit
// characters, "…" and its length (" (1048576 bytes)"). Ill-formed UTF-8 is cut on a byte.
std::string echo_input(std::string_view input);

}  // namespace base::text
