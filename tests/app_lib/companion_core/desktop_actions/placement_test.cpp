// Window placement rules and the result records written from them.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/placement.hpp"
#include "app_lib/companion_core/desktop_actions/result_records.hpp"
#include "base/json/text.hpp"

namespace {

using namespace app_lib::companion_core::desktop_actions;
using Json = nlohmann::json;

DesktopScreen screen(std::uint32_t id, Frame frame, Frame work, bool primary = false) {
  DesktopScreen s;
  s.id = id;
  s.screen_id = id;
  s.frame = frame;
  s.work_area = work;
  s.is_primary = primary;
  return s;
}

Frame ok(const base::json::Result<Frame>& frame) {
  EXPECT_TRUE(frame) << frame.error();
  return frame.value_or(Frame{});
}

TEST(DesktopPlacement, Presets) {
  const Frame area{0, 0, 1000, 500};
  EXPECT_EQ(ok(arrange_preset_frame(area, "center")), (Frame{150, 60, 700, 380}));
  EXPECT_EQ(ok(arrange_preset_frame(area, "left_side_panel")), (Frame{0, 0, 380, 500}));
  EXPECT_EQ(ok(arrange_preset_frame(area, "right_side_panel")), (Frame{620, 0, 380, 500}));
  EXPECT_EQ(ok(arrange_preset_frame(area, "bottom_left_quadrant")), (Frame{0, 250, 500, 250}));
  EXPECT_EQ(ok(arrange_preset_frame(area, "top_half")), (Frame{0, 0, 1000, 250}));
  EXPECT_EQ(ok(arrange_preset_frame(area, "bottom_right_quadrant")), (Frame{500, 250, 500, 250}));
  const Frame wide = ok(arrange_preset_frame(Frame{0, 0, 1920, 1040}, "center"));
  EXPECT_DOUBLE_EQ(wide.x, 288);
  EXPECT_DOUBLE_EQ(wide.y, 124.8);
  EXPECT_DOUBLE_EQ(wide.width, 1344);
  EXPECT_DOUBLE_EQ(wide.height, 790.4);
  EXPECT_EQ(ok(arrange_preset_frame(Frame{0, 0, 100, 60}, "maximize")), (Frame{0, 0, 100, 60}));
  EXPECT_EQ(arrange_preset_frame(area, "Center").error(), "unknown arrange preset: Center");
}

TEST(DesktopPlacement, MovePlacements) {
  const Frame target{0, 0, 1920, 1040};
  EXPECT_EQ(ok(placement_frame(Frame{100, 100, 800, 600}, std::nullopt, target, "center")), (Frame{560, 220, 800, 600}));
  EXPECT_EQ(ok(placement_frame(Frame{100, 100, 2500, 1200}, std::nullopt, target, "center")), (Frame{0, 0, 1920, 1040}));
  EXPECT_EQ(ok(placement_frame(Frame{2100, 200, 800, 600}, GlobalPoint{1920, 0}, target, "preserve_position")),
            (Frame{180, 200, 800, 600}));
  EXPECT_EQ(ok(placement_frame(Frame{2100, 200, 800, 600}, std::nullopt, target, "preserve_position")),
            (Frame{560, 220, 800, 600}));
  EXPECT_EQ(placement_frame(Frame{}, std::nullopt, target, "Center").error(), "unknown move placement: Center");
}

TEST(DesktopPlacement, OpenUrlAndSetFrame) {
  EXPECT_EQ(ok(clamp_window_frame(Frame{0, 0, 1920, 1040}, std::nullopt, 550, 850)), (Frame{48, 48, 550, 850}));
  EXPECT_EQ(ok(clamp_window_frame(Frame{0, 0, 1280, 680}, std::nullopt, 550, 850)), (Frame{48, 0, 550, 680}));
  EXPECT_EQ(ok(clamp_window_frame(Frame{0, 0, 1000, 500}, std::string("left_half"), 1, 1)), (Frame{0, 0, 500, 500}));
  const std::vector<DesktopScreen> screens = {screen(1, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true),
                                              screen(2, {1920, 0, 1920, 1080}, {1920, 0, 1920, 1040})};
  EXPECT_EQ(ok(frame_for_placement(screens, 2u, Frame{100, 50, 3000, 500})), (Frame{1920, 50, 1920, 500}));
  EXPECT_EQ(ok(frame_for_placement(screens, std::nullopt, Frame{10, 20.5, 50, 50})), (Frame{10, 20.5, 120, 80}));
  EXPECT_EQ(frame_for_placement(screens, 9u, Frame{}).error(), "unknown screen_id: 9");
  EXPECT_EQ(frame_for_placement({}, 9u, Frame{}).error(), "unknown screen_id: 9");
}

TEST(DesktopPlacement, OpenUrlFrame) {
  const std::vector<DesktopScreen> screens = {screen(1, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true)};
  auto frame = [&](OpenUrlParams p) { return open_url_frame(screens, GlobalPoint{5, 5}, p); };
  OpenUrlParams url{"https://example.org"};
  EXPECT_EQ(frame(url).value(), std::nullopt);
  url.screen_id = 3;
  EXPECT_EQ(frame(url).error(), "unknown screen_id: 3") << "checked even when no frame is made";
  url.screen_id = 1;
  EXPECT_EQ(frame(url).value(), std::nullopt);
  url.height = 600;
  EXPECT_EQ(frame(url).value(), (OpenUrlFrame{Frame{48, 48, 550, 600}, 1, "your display"}));
  url.placement = "right_half";
  EXPECT_EQ(frame(url).value()->frame, (Frame{960, 0, 960, 1040})) << "a placement leaves the size unused";
  url.placement = "middle";
  EXPECT_EQ(frame(url).error(), "unknown arrange preset: middle");
}

TEST(DesktopPlacement, ScreenChoice) {
  const std::vector<DesktopScreen> screens = {screen(1, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}),
                                              screen(2, {1920, 0, 1920, 1080}, {1920, 0, 1920, 1040}, true)};
  EXPECT_EQ(pick_screen(screens, std::nullopt, GlobalPoint{2000, 10})->id, 2u);
  EXPECT_EQ(pick_screen(screens, std::nullopt, GlobalPoint{-5, -5})->id, 2u) << "outside every screen: the primary";
  EXPECT_EQ(pick_screen(screens, std::nullopt, std::nullopt)->id, 1u) << "an unreadable pointer counts as (0, 0)";
  auto no_primary = screens;
  no_primary[1].is_primary = false;
  EXPECT_EQ(pick_screen(no_primary, std::nullopt, GlobalPoint{-5, -5})->id, 1u);
  EXPECT_EQ(pick_screen({}, std::nullopt, std::nullopt).error(), "no screens available");
  EXPECT_EQ(pick_screen({}, 4u, std::nullopt).error(), "unknown screen_id: 4");
  EXPECT_EQ(ok(frame_on_screen(screens, GlobalPoint{0, 0}, 2u, "right_half")), (Frame{2880, 0, 960, 1040}));
}

TEST(DesktopPlacement, DisplayOfFrameCentre) {
  std::vector<DesktopScreen> screens = {screen(1, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}),
                                        screen(2, {1920, 0, 1920, 1080}, {1920, 0, 1920, 1040})};
  app_lib::companion_core::desktop_snapshot::describe_display_placement(screens);
  // The centre on the right edge of display 1 belongs to display 2.
  auto edge = display_for_frame_center(Frame{1820, 100, 200, 100}, screens);
  EXPECT_TRUE(edge.found);
  EXPECT_EQ(edge.screen_id, 2u);
  EXPECT_EQ(edge.label, "right display");
  auto off = display_for_frame_center(Frame{5000, 5000, 10, 10}, screens);
  EXPECT_FALSE(off.found);
  EXPECT_EQ(off.label, "off every display");
  EXPECT_EQ(base::json::dump(serialize_window_placement(off)),
            R"({"frame":{"height":10.0,"width":10.0,"x":5000.0,"y":5000.0},"position_label":"off every display","screen_id":null})");
  auto single = display_for_frame_center(Frame{10, 10, 10, 10}, {screens[0]});
  EXPECT_EQ(serialize_window_placement(single)["position_label"], "your display");
  EXPECT_EQ(serialize_window_placement(single)["screen_id"], 1);
}

TEST(DesktopResultRecords, AppsPointsAndRects) {
  EXPECT_EQ(base::json::dump(serialize_apps({AppRecord{"Mousepad", std::nullopt, "/usr/bin/mousepad", true}})),
            R"([{"bundle_id":null,"is_running":true,"name":"Mousepad","path":"/usr/bin/mousepad"}])");
  EXPECT_EQ(base::json::dump(serialize_point(GlobalPoint{1, std::nan("")})), R"({"x":1.0,"y":null})");
  EXPECT_EQ(serialize_rect(Frame{0, 0, INFINITY, 2})["width"], nullptr);
}

TEST(DesktopResultRecords, PromptScreens) {
  auto screens = read_prompt_screens(base::json::parse(
      R"([{"index":0,"displayId":3,"scaleFactor":2,"originX":0,"originY":0,"heightPoints":null,)"
      R"("widthPx":100,"heightPx":50,"scaledWidth":100,"scaledHeight":50}, [1,4,1,0,0,null,null,1,1,1,1]])")
                                         .value());
  ASSERT_TRUE(screens) << screens.error();
  ASSERT_EQ(screens->size(), 2u);
  EXPECT_EQ((*screens)[0].scale_factor, 2.0);
  EXPECT_FALSE((*screens)[0].width_points);
  EXPECT_FALSE((*screens)[0].height_points);
  EXPECT_EQ(base::json::dump(serialize_prompt_screen((*screens)[0])),
            R"({"displayId":3,"heightPx":50.0,"index":0,"originX":0.0,"originY":0.0,"scaleFactor":2.0,)"
            R"("scaledHeight":50.0,"scaledWidth":100.0,"widthPx":100.0})");
  EXPECT_EQ(read_prompt_screens(base::json::parse(R"([{"index":0,"displayId":1.5}])").value()).error(),
            "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(read_prompt_screens(base::json::parse("[[1,4,1,0,0,null,null,1,1,1]]").value()).error(),
            "invalid length 10, expected struct PromptScreen with 11 elements");
  EXPECT_EQ(read_prompt_screens(base::json::parse(
                                    R"([{"index":0,"scaleFactor":1,"originX":0,"originY":0,"widthPx":1,"heightPx":1,)"
                                    R"("scaledWidth":1,"scaledHeight":1}])")
                                    .value())
                .error(),
            "missing field `displayId`");
}

TEST(DesktopResultRecords, WindowText) {
  auto read = [](const char* text) { return read_window_text_result(base::json::parse(text).value()); };
  EXPECT_TRUE(read(R"({"status":"ok"})").complete);
  EXPECT_FALSE(read(R"({"status":"ok","truncated":true})").complete);
  EXPECT_FALSE(read(R"({"status":"ok","incomplete":true})").complete);
  EXPECT_TRUE(read(R"({"status":"ok","incomplete":"yes"})").complete);
  EXPECT_FALSE(read_window_text_result(Json()).complete);
  EXPECT_TRUE(read_window_text_result(Json()).lines.empty());
  auto lines = read(R"({"status":"error","lines":[{"text":"a","x":12,"y":1,"width":2,"height":3},)"
                    R"({"x":1,"y":1,"width":1,"height":1},{"text":"b","x":1,"y":1,"width":"2","height":1},5]})");
  EXPECT_FALSE(lines.complete);
  EXPECT_EQ(lines.lines, (std::vector<TextLine>{{"a", 12.0, 1, 2, 3}}));
}

}  // namespace
