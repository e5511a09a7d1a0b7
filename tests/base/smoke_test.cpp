#include <gtest/gtest.h>
#include <expected>

TEST(Smoke, ExpectedWorks) {
  std::expected<int, std::string> v = 3;
  EXPECT_EQ(*v, 3);
}
