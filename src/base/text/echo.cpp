#include "base/text/echo.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace base::text {

std::string echo_input(std::string_view input) {
  // A character takes at least one byte: an input no longer in bytes is within the limit.
  if (input.size() <= kEchoLimit) return std::string(input);
  std::string_view kept;
  if (is_valid_utf8(input)) {
    if (char_count(input) <= kEchoLimit) return std::string(input);
    kept = first_chars(input, kEchoLimit);
  } else {
    kept = input.substr(0, kEchoLimit);
  }
  return fmt::format("{}… ({} bytes)", kept, input.size());
}

}  // namespace base::text
