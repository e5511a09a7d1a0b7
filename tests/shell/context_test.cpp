#include <gtest/gtest.h>

#include "shell/context.hpp"

namespace {

TEST(ParseUrl, NormalisesSchemeHostAndWebPaths) {
  EXPECT_EQ(shell::parse_url("HTTPS://A.example?q#f")->text, "https://a.example/?q#f");
  EXPECT_EQ(shell::parse_url("http://localhost:3012")->port, 3012);
  EXPECT_EQ(shell::parse_url("korvel-app://x")->text, "korvel-app://x");
  EXPECT_EQ(shell::parse_url("mailto:a@b.example")->scheme, "mailto");
  EXPECT_FALSE(shell::parse_url("not a url"));
}

TEST(SemVer, ParsesAndRejects) {
  EXPECT_EQ(shell::parse_semver("0.7.24").value(), (shell::SemVer{0, 7, 24, "", ""}));
  auto v = shell::parse_semver("1.2.3-beta.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pre, "beta.1");
  EXPECT_EQ(v->build, "build.5");
  EXPECT_EQ(v->to_string(), "1.2.3-beta.1+build.5");
  for (const char* bad : {"", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "1.2.3+", "v1.2.3"})
    EXPECT_FALSE(shell::parse_semver(bad)) << bad;
}

}  // namespace
