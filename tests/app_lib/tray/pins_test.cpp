// Where a desktop pin goes: the display it overlaps most, at least 160 x 120, inside the work area.
#include <gtest/gtest.h>

#include <limits>

#include "app_lib/windows_desktop_pin.hpp"

namespace {

namespace pins = app_lib::windows_desktop_pin;
using app_lib::first_run_geometry::clamp_rect;

TEST(PinPlacement, OverlapMinimumSizeAndBadRequests) {
  const std::vector<pins::PinWorkArea> areas = {{{0, 0, 1536, 824}, 1.25, false}, {{1536, 0, 1920, 1040}, 1, true}};
  struct Case {
    const char* what;
    shell::Rect requested;
    std::optional<shell::Rect> placed;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"inside the first", {100, 100, 300, 200}, shell::Rect{100, 100, 300, 200}},
      {"too small grows to the minimum", {100, 100, 100, 50}, shell::Rect{100, 100, 160, 120}},
      {"straddling goes to the larger overlap and is clamped", {1400, 10, 400, 200}, shell::Rect{1536, 10, 400, 200}},
      {"off every display goes to the primary", {-5000, -5000, 200, 200}, shell::Rect{1536, 0, 200, 200}},
      {"huge is cut to the larger overlap's work area", {0, 0, 1e12, 1e12}, shell::Rect{1536, 0, 1920, 1040}},
      {"negative width", {0, 0, -10, 100}, std::nullopt},
      {"zero height", {0, 0, 100, 0}, std::nullopt},
      {"infinite size", {0, 0, inf, 100}, std::nullopt},
      {"NaN origin", {nan, 0, 100, 100}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = pins::place_pin_rect(c.requested, areas);
    ASSERT_EQ(p.has_value(), c.placed.has_value()) << c.what;
    if (p) EXPECT_EQ(p->rect, *c.placed) << c.what;
  }
  EXPECT_FALSE(pins::place_pin_rect({0, 0, 200, 200}, {}));
}

TEST(PinPlacement, ClampKeepsAtLeastOnePixelAndTheOrigin) {
  EXPECT_EQ(clamp_rect({50, 50, 0.2, 0.2}, {0, 0, 100, 100}), (shell::Rect{50, 50, 1, 1}));
  EXPECT_EQ(clamp_rect({-50, 90, 30, 30}, {0, 0, 100, 100}), (shell::Rect{0, 70, 30, 30}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(clamp_rect({0, 0, 300, 40}, {0, 0, nan, 100}).width, 300);
}

}  // namespace

#include "app_lib/windows_overlay_window.hpp"

namespace {

// A page that answers the panel request twice, late or wrongly wakes the opener once at most.
TEST(TrayPanelReady, OnlyTheFirstMatchingAcknowledgementCounts) {
  auto slot = std::make_shared<app_lib::windows_overlay_window::PanelReadySlot>();
  int woken = 0;
  slot->waiter = [&] { ++woken; };
  auto match = app_lib::windows_overlay_window::match_tray_panel_ready("r1", 7, slot);
  const auto rect = nlohmann::json::parse(R"({"x":0,"y":0,"width":1,"height":1})");
  match(nlohmann::json::parse("[1,2]"));
  match({{"requestId", "r1"}, {"displayId", -7}, {"rect", rect}});
  match({{"requestId", "r1"}, {"displayId", 8}, {"rect", rect}});
  match({{"requestId", "r2"}, {"displayId", 7}, {"rect", rect}});
  match({{"requestId", "r1"}, {"displayId", 7}});
  EXPECT_EQ(woken, 0);
  match({{"requestId", "r1"}, {"displayId", 7}, {"rect", rect}});
  match({{"requestId", "r1"}, {"displayId", 7}, {"rect", rect}});
  EXPECT_EQ(woken, 1);
}

}  // namespace
