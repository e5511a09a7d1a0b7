// The taskbar button's pictures: where the mark and the badge fall on the tile, the discs' edges
// and the glyph's whites.
#include "app_lib/windows_taskbar_visuals.hpp"

#include <array>

#include <gtest/gtest.h>

namespace {

namespace tv = app_lib::windows_taskbar_visuals;
using State = app_lib::lib::TrayVisualState;
using Px = std::array<int, 4>;

Px at(const tv::Pixels& p, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  const auto* q = &p[(std::size_t(y) * width + x) * 4];
  return {q[0], q[1], q[2], q[3]};
}

const Px kDark{30, 28, 28, 255}, kWhite{255, 255, 255, 255}, kRed{58, 69, 255, 255};

TEST(TaskbarTile, TheMarkAndTheBadgeFallWhereTheSizeSays) {
  const app_lib::tray_state_images::Mask full(44 * 44, 255);  // a mark that covers its square
  const auto red = tv::badge_params(State::Attention);
  const struct {
    std::uint32_t w, h, mark_x, mark_y, mark, badge_x, badge_y, badge;
  } cases[] = {{200, 120, 76, 36, 48, 108, 68, 16}, {320, 200, 120, 60, 80, 174, 114, 26}};
  for (const auto& c : cases) {
    const auto tile = tv::thumbnail_pixels(full, 44, 44, red, c.w, c.h);
    ASSERT_EQ(tile.size(), std::size_t(c.w) * c.h * 4);
    EXPECT_EQ(at(tile, c.w, c.mark_x, c.mark_y), kWhite) << c.w;
    EXPECT_EQ(at(tile, c.w, c.mark_x - 1, c.mark_y), kDark) << c.w;
    EXPECT_EQ(at(tile, c.w, c.mark_x + c.mark, c.mark_y), kDark) << c.w;
    EXPECT_EQ(at(tile, c.w, c.badge_x + c.badge / 2, c.badge_y + c.badge / 2), kRed) << c.w;
    EXPECT_EQ(at(tile, c.w, c.badge_x - 1, c.badge_y + c.badge / 2), kWhite) << c.w;  // the mark around it
  }
  // 10 pixels high: a 4 x 4 mark at (3, 3) with a 4 x 4 badge over it.
  const auto plain = tv::thumbnail_pixels(full, 44, 44, std::nullopt, 10, 10);
  const auto badged = tv::thumbnail_pixels(full, 44, 44, red, 10, 10);
  bool changed = false;
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 10; ++x)
      if (at(plain, 10, x, y) != at(badged, 10, x, y)) {
        changed = true;
        EXPECT_TRUE(x >= 3 && x < 7 && y >= 3 && y < 7) << x << "," << y;
      }
  EXPECT_TRUE(changed);

  EXPECT_TRUE(tv::thumbnail_pixels(full, 44, 44, red, 0, 10).empty());
  EXPECT_TRUE(tv::thumbnail_pixels({}, 0, 0, red, 10, 10).empty());
}

TEST(TaskbarBadge, DiscEdgesAndTheGlyphsWhite) {
  EXPECT_FALSE(tv::badge_params(State::Idle));
  EXPECT_FALSE(tv::badge_params(State::Working));
  // The red disc at 16: full in its middle, nothing 7.5 pixels out.
  const auto red = tv::badge_pixels(*tv::badge_params(State::Attention), 16);
  EXPECT_EQ(at(red, 16, 8, 8), kRed);
  EXPECT_EQ(at(red, 16, 15, 8)[3], 0);
  EXPECT_EQ(at(red, 16, 0, 0)[3], 0);
  // The dark disc at 16 is centred on the glyph square (2..13): its edge is 8 pixels from 7.5.
  const auto dark = tv::badge_pixels(*tv::badge_params(State::Listening), 16);
  EXPECT_EQ(at(dark, 16, 0, 7)[3], 255);
  EXPECT_EQ(at(dark, 16, 15, 7)[3], 0);
  // The live glyph is 0.55 white over the dark grey.
  const auto live = tv::badge_pixels(*tv::badge_params(State::Live), 16);
  bool white_at_055 = false;
  for (std::uint32_t i = 0; i < 16 * 16; ++i)
    if (at(live, 16, i % 16, i / 16) == Px{154, 153, 153, 255}) white_at_055 = true;
  EXPECT_TRUE(white_at_055);
}

}  // namespace
