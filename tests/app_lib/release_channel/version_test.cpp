#include "app_lib/release_channel/version.hpp"

#include <gtest/gtest.h>

namespace {

using app_lib::release_channel::parse_version;
using app_lib::release_channel::Version;

TEST(ParseVersion, AcceptsThreePlainDecimalParts) {
  const std::vector<std::pair<std::string, Version>> good = {
      {"1.2.3", {1, 2, 3}},
      {"0.0.0", {0, 0, 0}},
      {"10.20.30", {10, 20, 30}},
      {"1.2.0", {1, 2, 0}},
      {"999999999999999999.0.1", {999999999999999999ull, 0, 1}},
  };
  for (const auto& [text, version] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_version(text), version);
  }
}

TEST(ParseVersion, RefusesEverythingElse) {
  for (const char* text : {"01.2.3", "1.02.3", "1.2.03", "1.2", "1.2.3.4", "1..3", ".1.2", "1.2.", "1.2.3-beta",
                           "1.2.3+build", "v1.2.3", "+1.2.3", "-1.2.3", " 1.2.3", "1.2.3 ", "", "1", "...",
                           "1000000000000000000.0.0", "1.2.x", "1.\xd9\xa3.3"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_version(text), std::nullopt);
  }
}

TEST(ParseVersion, OrdersNumericallyPartByPart) {
  EXPECT_GT(*parse_version("1.10.0"), *parse_version("1.9.9"));
  EXPECT_GT(*parse_version("1.2.10"), *parse_version("1.2.9"));
  EXPECT_GT(*parse_version("2.0.0"), *parse_version("1.99.99"));
  EXPECT_EQ(*parse_version("1.2.3"), *parse_version("1.2.3"));
  EXPECT_LT(*parse_version("0.7.24"), *parse_version("0.8.0"));
}

}  // namespace
