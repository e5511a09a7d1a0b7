#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_window_capture.hpp"
#include "sim_desktop.hpp"

namespace {

using namespace app_lib::companion_core;
using desktop_window_capture::DisplayRect;
using desktop_window_capture_windows::CaptureWindowRecord;
using desktop_test::SimDesktop;

CaptureWindowRecord rec(std::uint32_t handle, double x, double y, double w, double h, std::uint64_t pid = 7,
                        bool excluded = false) {
  return CaptureWindowRecord{x, y, w, h, pid, handle, excluded, true};
}

const std::vector<DisplayRect> kDisplays{{1, 0, 0, 1000, 1000}, {2, 1000, 0, 1000, 1000}};

TEST(CapturedWindow, JoinsTouchingWindowsOfTheSameProcessAboveIt) {
  std::vector<CaptureWindowRecord> records{
      rec(10, 150, 150, 50, 50),               // a sub-menu touching the menu only
      rec(11, 420, 420, 30, 30, 7, true),      // a tool tip over the target: excluded
      rec(12, 900, 900, 50, 50),               // the same program, apart: not joined
      rec(13, 100, 100, 3, 300),               // 3 pixels wide: never joined
      rec(14, 190, 300, 30, 30, 8),            // another program
      rec(15, 180, 180, 60, 130),              // a context menu overlapping the target
      rec(20, 200, 300, 400, 300),             // the target
      rec(21, 150, 250, 500, 500),             // below the target: never joined
  };
  auto area = desktop_window_capture::check_captured_window(records, 7, 20, kDisplays);
  ASSERT_TRUE(area) << area.error();
  EXPECT_EQ(area->handles, (std::vector<std::uint32_t>{20, 15, 10}));
  EXPECT_EQ(area->x, 150);
  EXPECT_EQ(area->y, 150);
  EXPECT_EQ(area->width, 450);
  EXPECT_EQ(area->height, 450);
  EXPECT_EQ(area->window_frame, (desktop_window_capture::Frame{200, 300, 400, 300}));
  EXPECT_EQ(area->display_id, 1u);
}

TEST(CapturedWindow, ClippedToTheDisplayThatHoldsItsCentre) {
  auto area = desktop_window_capture::check_captured_window({rec(20, 700, 0, 500, 200)}, 7, 20, kDisplays);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->display_id, 1u);
  EXPECT_EQ(area->x, 700);
  EXPECT_EQ(area->width, 300);
  auto right = desktop_window_capture::check_captured_window({rec(20, 900, 0, 500, 200)}, 7, 20, kDisplays);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->display_id, 2u);
  EXPECT_EQ(right->x, 1000);
  EXPECT_EQ(right->width, 400);
}

TEST(CapturedWindow, GoneWhenMissingOffEveryDisplayOrOfAnotherProcess) {
  const std::string gone = "capture_window_gone: the captured window is closed, minimized or off screen";
  EXPECT_EQ(desktop_window_capture::check_captured_window({}, 7, 20, kDisplays).error(), gone);
  EXPECT_EQ(desktop_window_capture::check_captured_window({rec(20, 0, 2000, 10, 10)}, 7, 20, kDisplays).error(), gone);
  EXPECT_EQ(desktop_window_capture::check_captured_window({rec(20, 0, 0, 10, 10)}, 8, 20, kDisplays).error(), gone);
}

struct WindowSets : ::testing::Test {
  SimDesktop s;
  void SetUp() override {
    s.process(7, "editor");
    s.d.set_monitors({platform::desktop::Monitor{1, "screen", true, {0, 0, 1000, 1000}, {0, 0, 1000, 1000}, 1.0}});
  }
};

TEST_F(WindowSets, RecordedSetIsTakenOnceAndTheRingKeepsEight) {
  std::vector<platform::desktop::WindowHandle> windows;
  for (int i = 0; i < 9; ++i) windows.push_back(s.window(7, "w" + std::to_string(i), {i * 10, 0, i * 10 + 100, 100}));
  for (auto w : windows) desktop_window_capture::record_window_set(s.d, "exec", 7, static_cast<std::uint32_t>(w));
  const std::vector<DisplayRect> displays{{1, 0, 0, 1000, 1000}};
  using Native = desktop_window_capture::NativeTarget;
  auto first = desktop_window_capture::check_window_set(s.d, Native{7, static_cast<std::uint32_t>(windows[0])}, "exec", displays);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "no pre-action window set was recorded for this window");
  auto last = desktop_window_capture::check_window_set(s.d, Native{7, static_cast<std::uint32_t>(windows[8])}, "exec", displays);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->window_id, "7:1");
  EXPECT_EQ(last->handles.size(), 9u);
  auto again = desktop_window_capture::check_window_set(s.d, Native{7, static_cast<std::uint32_t>(windows[8])}, "exec", displays);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no pre-action window set was recorded for this window");
  // By window id, and under another execution's key.
  desktop_window_capture::record_window_set(s.d, "exec", 7, static_cast<std::uint32_t>(windows[7]));
  EXPECT_FALSE(desktop_window_capture::check_window_set(s.d, std::string("7:2"), "other", displays));
  EXPECT_TRUE(desktop_window_capture::check_window_set(s.d, std::string("7:2"), "exec", displays));
}

TEST_F(WindowSets, MinimisedWindowCannotBeCaptured) {
  auto w = s.window(7, "doc");
  s.d.minimize(w);
  auto resolved = desktop_window_capture::resolve_window_id(s.d, "7:1");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), "capture_window_gone: the captured window is closed, minimized or off screen");
  EXPECT_EQ(desktop_window_capture::resolve_window_id(s.d, "bad").error(),
            "capture_window_gone: the captured window is closed, minimized or off screen");
}

TEST_F(WindowSets, ListingLinesHaveFourteenFields) {
  s.window(7, "doc", {10, 20, 110, 70});
  s.window(7, "unknown cloak", {0, 0, 50, 50}, [](auto& f) { f.cloaked.reset(); });
  auto text = desktop_window_capture_windows::window_listing(s.d);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "7\t1\teditor\tunknown cloak\t0\t0\t50\t50\tfalse\tfalse\t\t\tfalse\ttrue\n"
                   "7\t2\teditor\tdoc\t10\t20\t100\t50\tfalse\tfalse\t\ttrue\tfalse\ttrue\n");
}

}  // namespace
