// The pointer's display for the shortcut payloads: the first display holding it, its logical
// place, the primary display's id when it is in a gap between displays, and the payloads built
// from them.
#include <gtest/gtest.h>

#include "app_lib/hotkeys_windows_worker.hpp"

namespace shortcuts_cursor_display_test {

using namespace app_lib::hotkeys_windows_worker;
using platform::desktop::Point;

shell::Display display(std::uint32_t id, double x, double width, double scale, bool primary) {
  shell::Display d;
  d.id = id;
  d.bounds = {x, 0, width, 1000};
  d.scale_factor = scale;
  d.primary = primary;
  return d;
}

TEST(CursorDisplay, TheDisplayUnderThePointerOrTheFallback) {
  // A 1000-pixel gap between the two displays; the second one is the primary one.
  const std::vector<shell::Display> displays = {display(7, 0, 1000, 0, false), display(9, 2000, 2000, 1.5, true)};
  struct Case {
    std::optional<Point> cursor;
    std::optional<CursorOnDisplay> on;
    std::uint32_t id;
  };
  const Case cases[] = {
      {Point{3500, 300}, CursorOnDisplay{3500 / 1.5, 9, 200}, 9},
      {Point{10, 20}, CursorOnDisplay{10, 7, 20}, 7},  // a scale of 0 counts as 1
      {Point{999, 999}, CursorOnDisplay{999, 7, 999}, 7},
      {Point{1000, 20}, std::nullopt, 9},  // the gap: the primary display
      {Point{2000, 1000}, std::nullopt, 9},
      {std::nullopt, std::nullopt, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor ? testing::Message() << c.cursor->x << "," << c.cursor->y : testing::Message() << "no pointer");
    EXPECT_EQ(cursor_on_display(displays, c.cursor), c.on);
    EXPECT_EQ(cursor_display_id(displays, c.cursor), c.id);
  }
  EXPECT_EQ(cursor_display_id({display(4, 0, 10, 1, false), display(5, 10, 10, 1, false)}, Point{50, 0}), 4u);
  EXPECT_EQ(cursor_display_id({}, Point{0, 0}), 0u);
}

TEST(CursorDisplay, ThePayloadsCarryThePointersPlace) {
  const CursorOnDisplay on{1000, 9, 200};
  EXPECT_EQ(registered_hot_key_event(1, on)->second.dump(), R"({"source":"hotkey","displayId":9,"x":1000.0,"y":200.0})");
  EXPECT_EQ(registered_hot_key_event(1, std::nullopt, 9)->second.dump(), R"({"source":"hotkey","displayId":9})");
  const auto summon = registered_hot_key_event(0, on)->second;
  EXPECT_EQ(summon["x"], 1000.0);
  EXPECT_EQ(summon["y"], 200.0);
  EXPECT_FALSE(registered_hot_key_event(0)->second.contains("x"));
  EXPECT_EQ(registered_hot_key_event(0)->second["summonId"].get<std::uint64_t>(),
            summon["summonId"].get<std::uint64_t>() + 2);
}

}  // namespace shortcuts_cursor_display_test
