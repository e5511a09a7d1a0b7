#include "app_lib/dictation_vocabulary/inner_capital.hpp"

#include <gtest/gtest.h>

namespace {

using app_lib::dictation_vocabulary::has_inner_capital;

TEST(HasInnerCapital, UppercaseAfterTheFirstCharacter) {
  const std::vector<std::pair<std::string, bool>> words = {
      {"iPhone", true},
      {"McDonald", true},
      {" aB ", true},
      {"\u3000aB\u2029", true},  // Unicode white space at both ends
      {"a\u00c9", true},         // É
      {"\u00e9\u00c4", true},    // a two-byte first character is skipped whole
      {"a\u0394", true},         // Greek capital delta
      {"Paris", false},
      {"hello", false},
      {"A", false},
      {"Ab", false},
      {"\u00c9t\u00e9", false},  // only the first is uppercase
      {"a\u00d7", false},        // the multiplication sign is not a letter
      {"a1-_", false},
      {"   ", false},
      {"", false},
      {"a B", true},  // inner white space is not trimmed
      {"\xff\xfe" "B", true},  // ill-formed bytes count as characters that are not capitals
      {"\xc3", false},
  };
  for (const auto& [word, expected] : words) {
    SCOPED_TRACE(word);
    EXPECT_EQ(has_inner_capital(word), expected);
  }
}

}  // namespace
