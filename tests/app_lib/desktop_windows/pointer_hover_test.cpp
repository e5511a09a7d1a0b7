// hover_point on a simulated desktop: the dwell rule, the move, the slices and cancellation.
#include <gtest/gtest.h>

#include <cmath>

#include "app_lib/companion_core/desktop_pointer_hover.hpp"
#include "sim_desktop.hpp"

namespace pointer_hover_test {

using namespace app_lib::companion_core::desktop_pointer_hover;
using namespace std::chrono_literals;

TEST(PointerHover, DwellBounds) {
  EXPECT_EQ(hover_dwell(std::nullopt), 400ms);
  EXPECT_EQ(hover_dwell(100), 100ms);
  EXPECT_EQ(hover_dwell(1500), 1500ms);
  EXPECT_EQ(hover_dwell(99).error(), "dwell_ms must be between 100 and 1500");
  EXPECT_EQ(hover_dwell(1501).error(), "dwell_ms must be between 100 and 1500");
}

TEST(PointerHover, MovesThePointerAndDwellsInSlices) {
  desktop_test::SimDesktop s;
  ASSERT_TRUE(hover_foreground(s.d, 120.4, 80.6, 110ms, nullptr));
  EXPECT_EQ(s.d.cursor_position(), (platform::desktop::Point{120, 81}));
  EXPECT_EQ(s.d.elapsed(), 110ms);
  auto outcome = hover_outcome(120.4, 80.6, 110ms, std::chrono::steady_clock::time_point{}, std::chrono::steady_clock::time_point{} + 113ms,
                               "windows_send_input");
  EXPECT_EQ(outcome.dump(),
            R"({"action":"hover","dwell_ms":110,"input_delivery":"windows_send_input","moves_system_cursor":true,)"
            R"("phase_timings_ms":{"native_input":113},"pressed":false,"status":"ok","x":120.4,"y":80.6})");
}

TEST(PointerHover, RefusesBadPointsAndStopsWithinASliceOfACancellation) {
  desktop_test::SimDesktop s;
  s.d.set_cursor(platform::desktop::Point{5, 5});
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(hover_foreground(s.d, INFINITY, 1, 400ms, flag).error(), "hover coordinates must be finite");
  EXPECT_EQ(hover_foreground(s.d, NAN, 1, 400ms, flag).error(), "hover coordinates must be finite");
  EXPECT_EQ(s.d.cursor_position(), (platform::desktop::Point{5, 5}));

  s.d.at(60ms, [flag](platform::desktop::Simulated&) { flag->store(true); });
  EXPECT_EQ(hover_foreground(s.d, 10, 10, 1000ms, flag).error(), "foreground hover was cancelled");
  EXPECT_EQ(s.d.elapsed(), 75ms);  // three slices
  EXPECT_EQ(s.d.cursor_position(), (platform::desktop::Point{10, 10}));

  EXPECT_EQ(hover_foreground(s.d, 20, 20, 0ms, flag).error(), "foreground hover was cancelled");
  EXPECT_EQ(s.d.cursor_position(), (platform::desktop::Point{10, 10}));
}

}  // namespace pointer_hover_test
