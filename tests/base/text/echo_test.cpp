// What error texts repeat of their input: short inputs whole, long ones cut with their length.
#include <gtest/gtest.h>

#include <string>

#include "base/json/read.hpp"
#include "base/json/record.hpp"
#include "base/text/echo.hpp"
#include "base/text/utf8.hpp"

namespace {

using base::text::echo_input;
using base::text::kEchoLimit;

TEST(EchoInput, ShortInputsWholeLongOnesCutWithTheirLength) {
  EXPECT_EQ(echo_input(""), "");
  EXPECT_EQ(echo_input(std::string(kEchoLimit, 'a')), std::string(kEchoLimit, 'a'));
  EXPECT_EQ(echo_input(std::string(1 << 20, 'a')), std::string(kEchoLimit, 'a') + "… (1048576 bytes)");
  // Counted in characters and never cut inside one.
  std::string wide;
  for (std::size_t i = 0; i < kEchoLimit; ++i) wide += "é";
  EXPECT_EQ(echo_input(wide), wide);
  EXPECT_EQ(echo_input(wide + "é"), wide + "… (" + std::to_string(wide.size() + 2) + " bytes)");
  // Ill-formed input is cut on a byte.
  const std::string bad = std::string(200, '\xff');
  EXPECT_EQ(echo_input(bad), std::string(kEchoLimit, '\xff') + "… (200 bytes)");
}

// The parameter reader's refusals repeat an input string, a field name or a variant name only
// that far.
TEST(EchoInput, TheParameterReaderRepeatsInputWithinTheLimit) {
  const std::string huge(1 << 20, 'w');
  const std::string cut = std::string(kEchoLimit, 'w') + "… (1048576 bytes)";
  auto read = base::json::read<int>(nlohmann::json(huge));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid type: string \"" + cut + "\", expected i32");
  const std::string_view names[] = {"a", "b"};
  EXPECT_EQ(base::json::unknown_field(huge, names), "unknown field `" + cut + "`, expected `a` or `b`");
  EXPECT_EQ(base::json::unknown_variant(huge, names), "unknown variant `" + cut + "`, expected `a` or `b`");
}

}  // namespace
