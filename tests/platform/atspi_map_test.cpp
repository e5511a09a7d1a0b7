// What the AT-SPI reader makes of a toolkit's own words.
#include <gtest/gtest.h>

#include "platform/desktop/atspi_map.hpp"

namespace {

TEST(AtspiNames, AButtonNamedTwiceOverIsNamedOnce) {
  struct Case {
    const char* given;
    const char* named;
  };
  for (const auto& c : {Case{"Save Save", "Save"}, Case{"7 7", "7"}, Case{"= =", "="}, Case{"Save As Save As", "Save As"},
                        Case{"Save", "Save"}, Case{"Save  Save", "Save  Save"}, Case{"Save Open", "Save Open"},
                        Case{"a", "a"}, Case{"", ""}, Case{"ab ab", "ab"}, Case{"ab abc", "ab abc"}}) {
    EXPECT_EQ(platform::desktop::once_named(c.given), c.named) << c.given;
  }
}

}  // namespace
