#include "app_lib/companion_core/prompt_screens.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "app_lib/lib/record_cases.hpp"

namespace {

using namespace app_lib::companion_core::prompt_screens;
using std::chrono::seconds;

PromptScreen screen(std::uint32_t index) {
  PromptScreen s;
  s.index = index;
  s.display_id = 100 + index;
  s.scale_factor = 1.5;
  s.width_px = 2880;
  s.height_px = 1620;
  s.scaled_width = 1920;
  s.scaled_height = 1080;
  return s;
}

TEST(PromptScreen, ReadsObjectAndArrayForms) {
  PromptScreen full{1, 7, 2.0, -1920, 0, 1920, 1080, 3840, 2160, 1920, 1080};
  PromptScreen no_points = full;
  no_points.width_points.reset();
  no_points.height_points.reset();
  using Case = records_test::ReadCase<PromptScreen>;
  records_test::expect_reads<PromptScreen>({
      Case{R"({"index":1,"displayId":7,"scaleFactor":2,"originX":-1920,"originY":0,"widthPoints":1920,)"
           R"("heightPoints":1080,"widthPx":3840,"heightPx":2160,"scaledWidth":1920,"scaledHeight":1080})",
           full},
      Case{R"({"index":1,"displayId":7,"scaleFactor":2,"originX":-1920,"originY":0,"widthPoints":null,)"
           R"("widthPx":3840,"heightPx":2160,"scaledWidth":1920,"scaledHeight":1080,"extra":1})",
           no_points},
      Case{"[1,7,2.0,-1920,0,1920,1080,3840,2160,1920,1080]", full},
      Case{"[1,7,2.0,-1920,0,null,null,3840,2160,1920,1080]", no_points},
      Case{"[1,7,2.0,-1920,0,null,null,3840,2160,1920]", {},
           "invalid length 10, expected struct PromptScreen with 11 elements"},
      Case{R"({"index":1,"displayId":7,"scaleFactor":2,"originX":0,"originY":0,"widthPx":1,"heightPx":1,"scaledWidth":1})",
           {}, "missing field `scaledHeight`"},
      Case{R"({"index":1,"displayId":-7,"scaleFactor":2,"originX":0,"originY":0,"widthPx":1,"heightPx":1,"scaledWidth":1,"scaledHeight":1})",
           {}, "invalid value: integer `-7`, expected u32"},
      Case{R"({"index":1,"displayId":7,"scaleFactor":null,"originX":0,"originY":0,"widthPx":1,"heightPx":1,"scaledWidth":1,"scaledHeight":1})",
           {}, "invalid type: null, expected f64"},
  });
}

class PromptScreenRegistryTest : public ::testing::Test {
 protected:
  base::async::ManualClock clock;
  PromptScreenRegistry registry{clock};
};

TEST_F(PromptScreenRegistryTest, KeepsTheThirtyTwoMostRecent) {
  for (int i = 0; i < 33; ++i) registry.store("exec-" + std::to_string(i), {screen(0)});  // same instant
  EXPECT_EQ(registry.entries.size(), 32u);
  EXPECT_FALSE(registry.screens_for("exec-0"));
  EXPECT_TRUE(registry.screens_for("exec-1"));
  EXPECT_TRUE(registry.screens_for("exec-32"));

  // With time moving, the oldest registration goes first whatever its id.
  clock.advance(seconds(1));
  registry.store("exec-1", {screen(1)});  // now the newest
  registry.store("zzz", {screen(2)});
  EXPECT_FALSE(registry.screens_for("exec-2"));
  EXPECT_TRUE(registry.screens_for("exec-1"));
}

TEST_F(PromptScreenRegistryTest, SameIdReplacesScreensAndTime) {
  registry.store("exec", {screen(0)});
  clock.advance(seconds(500));
  registry.store("exec", {screen(1), screen(2)});
  EXPECT_EQ(registry.entries.size(), 1u);
  EXPECT_EQ(registry.screens_for("exec"), (std::vector<PromptScreen>{screen(1), screen(2)}));
  clock.advance(seconds(200));  // 700 s after the first time, 200 s after the second
  registry.store("other", {screen(0)});
  EXPECT_TRUE(registry.screens_for("exec"));
}

TEST_F(PromptScreenRegistryTest, PrunesEntriesOlderThanSixHundredSecondsAtTheNextRegistration) {
  registry.store("601", {screen(0)});
  clock.advance(seconds(1));
  registry.store("600", {screen(0)});
  clock.advance(seconds(1));
  registry.store("599", {screen(0)});
  clock.advance(seconds(599));
  EXPECT_EQ(registry.entries.size(), 3u);  // nothing is pruned without a registration
  registry.store("next", {screen(0)});
  EXPECT_EQ(registry.execution_ids(), (std::vector<std::string>{"599", "600", "next"}));
  clock.advance(std::chrono::nanoseconds(1));
  registry.store("later", {screen(0)});
  EXPECT_EQ(registry.execution_ids(), (std::vector<std::string>{"599", "later", "next"}));
}

}  // namespace
