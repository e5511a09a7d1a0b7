#include <gtest/gtest.h>
#include <unistd.h>

#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "app_lib/companion_core/desktop_working_window.hpp"
#include "sim_desktop.hpp"

namespace {

using namespace app_lib::companion_core;
using desktop_snapshot::DesktopScreen;
using desktop_test::SimDesktop;
using platform::desktop::Monitor;
using platform::desktop::Rect;

std::vector<Monitor> monitors(std::initializer_list<Rect> frames) {
  std::vector<Monitor> out;
  std::uint32_t id = 0;
  for (const auto& f : frames) out.push_back(Monitor{++id, "screen", id == 1, f, f, 1.0});
  return out;
}

std::vector<std::string> labels(std::initializer_list<Rect> frames) {
  auto screens = desktop_snapshot::screens_from_displays(monitors(frames));
  desktop_snapshot::describe_display_placement(screens);
  std::vector<std::string> out;
  for (const auto& s : screens) out.push_back(s.position_label);
  return out;
}

using Labels = std::vector<std::string>;

TEST(DisplayPlacement, WordsForCommonArrangements) {
  EXPECT_EQ(labels({{0, 0, 1920, 1080}}), Labels{"only"});
  EXPECT_EQ(labels({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}}), (Labels{"left", "right"}));
  EXPECT_EQ(labels({{0, 0, 100, 100}, {100, 0, 200, 100}, {200, 0, 300, 100}}), (Labels{"left", "middle", "right"}));
  // A laptop centred below a monitor, overlapping by more than half its width.
  EXPECT_EQ(labels({{0, 0, 2560, 1440}, {320, 1440, 2240, 2520}}), (Labels{"top", "bottom"}));
  EXPECT_EQ(labels({{0, 0, 100, 100}, {100, 0, 200, 100}, {0, 100, 100, 200}, {100, 100, 200, 200}}),
            (Labels{"top-left", "top-right", "bottom-left", "bottom-right"}));
  EXPECT_EQ(labels({{0, 0, 1, 1}, {0, 0, 1, 1}}), (Labels{"only", "only"}));  // mirrored
}

TEST(DisplayPlacement, ThreeByThreeGrid) {
  std::vector<Monitor> grid;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      grid.push_back(Monitor{static_cast<std::uint32_t>(row * 3 + col + 1), "s", false,
                             Rect{col * 100, row * 100, col * 100 + 100, row * 100 + 100}, {}, 1.0});
    }
  }
  auto screens = desktop_snapshot::screens_from_displays(grid);
  desktop_snapshot::describe_display_placement(screens);
  EXPECT_EQ(screens[4].position_label, "middle");
  EXPECT_EQ(screens[1].position_label, "top");
  EXPECT_EQ(screens[7].position_label, "bottom");
  EXPECT_EQ(screens[3].position_label, "left");
  EXPECT_EQ(screens[5].position_label, "right");
  EXPECT_EQ(screens[8].ordinal_from_left, 3u);
  EXPECT_EQ(screens[8].ordinal_from_top, 3u);
}

TEST(DisplayPlacement, ColumnsGroupWithinOnePixelOfTheirFirstScreen) {
  using Pairs = std::vector<std::pair<std::size_t, double>>;
  EXPECT_EQ(desktop_snapshot::group_ordinals(Pairs{{0, 0.0}, {1, 0.9}}, 2).second, 1u);
  EXPECT_EQ(desktop_snapshot::group_ordinals(Pairs{{0, 0.0}, {1, 1.1}}, 2).second, 2u);
  // A chain 0.8 apart stays in the first group only while within 1.0 of its anchor.
  auto [groups, count] = desktop_snapshot::group_ordinals(Pairs{{0, 0.0}, {1, 0.8}, {2, 1.6}}, 3);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(groups, (std::vector<std::uint64_t>{1, 1, 2}));
}

TEST(DisplayPlacement, Labels) {
  auto one = desktop_snapshot::screens_from_displays(monitors({{0, 0, 100, 100}}));
  EXPECT_EQ(desktop_snapshot::display_label(one, one.size(), 1), "your display");
  EXPECT_EQ(desktop_snapshot::display_label(one, one.size(), 9), "unavailable display");
  auto two = desktop_snapshot::screens_from_displays(monitors({{0, 0, 100, 100}, {100, 0, 200, 100}}));
  EXPECT_EQ(desktop_snapshot::display_label(two, two.size(), 2), "right display");
  auto mirrored = desktop_snapshot::screens_from_displays(monitors({{0, 0, 100, 100}, {0, 0, 100, 100}}));
  EXPECT_EQ(desktop_snapshot::display_label(mirrored, mirrored.size(), 1), "only display");
}

TEST(DisplayPlacement, ScreenRecordJson) {
  std::vector<Monitor> m{Monitor{3, "DP-1", true, Rect{-1920, 0, 0, 1080}, Rect{-1920, 0, 0, 1040}, 1.5}};
  auto screens = desktop_snapshot::screens_from_displays(m);
  EXPECT_EQ(desktop_snapshot::serialize_screen(screens[0]).dump(),
            R"({"id":3,"screen_id":3,"name":"DP-1","is_primary":true,"position_label":"only","horizontal_position":"only",)"
            R"("vertical_position":"only","ordinal_from_left":1,"ordinal_from_top":1,"scale_factor":1.5,"units":"physical_pixels",)"
            R"("frame":{"x":-1920.0,"y":0.0,"width":1920.0,"height":1080.0},"work_area":{"x":-1920.0,"y":0.0,"width":1920.0,"height":1040.0}})");
}

TEST(Cursor, PointOnTheRightEdgeBelongsToTheNextDisplay) {
  SimDesktop s;
  s.d.set_monitors(monitors({{0, 0, 100, 100}, {100, 0, 200, 100}}));
  s.d.set_cursor(platform::desktop::Point{100, 5});
  EXPECT_EQ(desktop_snapshot::cursor_snapshot(s.d).dump(),
            R"({"cursor":{"screen_id":2,"screen_x":0.0,"screen_y":5.0,"x":100.0,"y":5.0}})");
  s.d.set_cursor(platform::desktop::Point{200, 5});
  EXPECT_EQ(desktop_snapshot::cursor_snapshot(s.d).dump(),
            R"({"cursor":{"screen_id":null,"screen_x":null,"screen_y":null,"x":200.0,"y":5.0}})");
}

TEST(Cursor, NoDesktopGivesThePointZeroOnNoScreen) {
  platform::desktop::Unavailable none("no display");
  EXPECT_EQ(desktop_snapshot::cursor_snapshot(none).dump(),
            R"({"cursor":{"screen_id":null,"screen_x":null,"screen_y":null,"x":0.0,"y":0.0}})");
  EXPECT_TRUE(desktop_snapshot::current_screens(none).empty());
}

TEST(WindowLines, FieldsAndTheirReadings) {
  auto screens = desktop_snapshot::screens_from_displays(monitors({{0, 0, 1000, 1000}}));
  EXPECT_FALSE(desktop_snapshot::read_window_line("1\t2\tApp\tTitle\t0\t0\t100", screens));
  EXPECT_FALSE(desktop_snapshot::read_window_line("1\t2\tApp\tTitle\t0\t0\t100\t100", screens));
  EXPECT_FALSE(desktop_snapshot::read_window_line("-1\t2\tApp\tTitle\t0\t0\t100\t100\ttrue", screens));
  auto ten = desktop_snapshot::read_window_line("+7\t2\tApp\tTitle\t10\t20\t100\t50\tTrue\tfalse", screens);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->window_id, "7:2");
  EXPECT_TRUE(ten->is_focused);
  EXPECT_FALSE(ten->is_on_screen.has_value());
  EXPECT_FALSE(ten->is_app_hidden.has_value());
  EXPECT_TRUE(ten->is_minimized_known);
  EXPECT_EQ(ten->screen_id, 1u);
  auto off = desktop_snapshot::read_window_line("7\t3\tApp\t\t5000\t0\t10\t10\t yes \t\t\tTRUE\tFalse\tmaybe", screens);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->is_focused);
  EXPECT_EQ(off->is_on_screen, true);
  EXPECT_EQ(off->is_app_hidden, false);
  EXPECT_FALSE(off->is_minimized_known);
  EXPECT_FALSE(off->screen_id);
  auto extra = desktop_snapshot::read_window_line("7\t3\tApp\t\t0\t0\t300\t100\tfalse\tfalse\t99\t\t\t\tAXUnknown", screens);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->window_id, "7:cg:99");
  EXPECT_EQ(extra->legacy_window_id, "7:3");
  EXPECT_TRUE(extra->is_auxiliary);
  EXPECT_EQ(desktop_snapshot::serialize_window(*extra).dump(),
            R"({"window_id":"7:cg:99","legacy_window_id":"7:3","pid":7,"app_name":"App","title":"","screen_id":1,)"
            R"("frame":{"x":0.0,"y":0.0,"width":300.0,"height":100.0},"is_focused":false,"is_minimized":false,)"
            R"("is_minimized_known":true,"is_on_screen":null,"is_app_hidden":null,"is_auxiliary":true})");
}

TEST(DesktopWindows, ListedFromTheWindowListingWithoutOwnAndTinyWindows) {
  SimDesktop s;
  s.d.set_monitors(monitors({{0, 0, 1920, 1080}}));
  const auto own = static_cast<std::uint32_t>(::getpid());
  s.d.set_process(own, {"/opt/korvel/korvel-desktop", "korvel-desktop"});
  s.process(12, "editor");
  s.process(13, "Korvel Helper");
  s.window(own, "own");
  s.window(13, "helper");
  s.window(12, "narrow", Rect{0, 0, 20, 500});
  auto kept = s.window(12, "kept", Rect{0, 0, 21, 21});
  s.d.set_foreground(kept);
  auto windows = desktop_snapshot::list_desktop_windows(s.d);
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0].title, "kept");
  EXPECT_EQ((*windows)[0].is_on_screen, true);
  EXPECT_EQ((*windows)[0].is_app_hidden, false);
  EXPECT_TRUE((*windows)[0].is_minimized_known);
}

desktop_snapshot::DesktopWindow window(std::string id, bool focused, bool minimized, std::optional<bool> on_screen = true) {
  desktop_snapshot::DesktopWindow w;
  w.window_id = std::move(id);
  w.is_focused = focused;
  w.is_minimized = minimized;
  w.is_on_screen = on_screen;
  return w;
}

TEST(WorkingWindow, FocusedEligibleWindowElseTheFirstEligible) {
  using desktop_working_window::working_window;
  EXPECT_TRUE(working_window({}).is_null());
  EXPECT_TRUE(working_window({window("1:1", true, true), window("1:2", false, true)}).is_null());
  auto chosen = working_window({window("1:1", true, true), window("1:2", false, false, false),
                                window("1:3", false, false, std::nullopt), window("1:4", true, false)});
  EXPECT_EQ(chosen["source"], "frontmost");
  EXPECT_EQ(chosen["window"]["window_id"], "1:4");
  auto first = working_window({window("1:1", false, true), window("1:2", false, false, std::nullopt)});
  EXPECT_EQ(first["window"]["window_id"], "1:2");
}

}  // namespace
