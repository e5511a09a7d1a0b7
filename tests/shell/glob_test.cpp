#include <gtest/gtest.h>

#include "shell/glob.hpp"

namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool match;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.pattern << " ~ " << c.text; }

class GlobTest : public ::testing::TestWithParam<Case> {};

TEST_P(GlobTest, MatchesWholeText) {
  const auto& c = GetParam();
  EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlobTest,
    ::testing::Values(
        // Labels.
        Case{"main", "main", true}, Case{"main", "Main", false}, Case{"main", "main2", false},
        Case{"main", "mai", false}, Case{"display-*", "display-", true}, Case{"display-*", "display-12", true},
        Case{"display-*", "Display-1", false}, Case{"display-*", "xdisplay-1", false}, Case{"pin-*", "pin-", true},
        // `*` crosses slashes; `**` is the same.
        Case{"https://*", "https://a.example/x/y?z", true}, Case{"https://*", "https:/", false},
        Case{"https://*", "HTTPS://a", false}, Case{"file:///**", "file:///home/u/a.txt", true},
        Case{"file:///**", "file://host/share", false}, Case{"https://korvel.ai/**", "https://korvel.ai/", true},
        Case{"https://korvel.ai/**", "https://korvel.ai", false},
        Case{"https://korvel.ai/**", "https://korvel.ai.evil.example/", false},
        Case{"a*b*c", "a-b-b-c", true}, Case{"a*b*c", "a-b-b-", false}, Case{"*", "", true},
        // `?` and bracket sets.
        Case{"claude://resume[?]session=*", "claude://resume?session=abc", true},
        Case{"claude://resume[?]session=*", "claude://resumeXsession=abc", false},
        Case{"claude://resume[?]session=*", "claude://resume/abc", false}, Case{"a?c", "abc", true},
        Case{"a?c", "ac", false}, Case{"[a-c]x", "bx", true}, Case{"[a-c]x", "dx", false},
        Case{"[!a-c]x", "dx", true}, Case{"[!a-c]x", "ax", false}, Case{"[]]", "]", true},
        // An unclosed bracket matches nothing.
        Case{"a[bc", "a[bc", false}, Case{"a[bc", "ab", false}));

TEST(Glob, ValidatesBrackets) {
  EXPECT_TRUE(shell::glob_valid("a[?]b"));
  EXPECT_FALSE(shell::glob_valid("a[b"));
}

}  // namespace
