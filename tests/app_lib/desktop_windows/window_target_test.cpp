// The target window of a foreground step on the simulated desktop: captured windows followed
// through moves and refused when gone or resized, steps bound to their window ids once, and a
// capture point accepted only over a window its capture showed.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app_lib/companion_core/desktop_window_target.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "base/async/runtime.hpp"
#include "sim_desktop.hpp"

namespace {

using namespace app_lib::companion_core;
using desktop_test::SimDesktop;
using nlohmann::json;
namespace dwt = desktop_window_target;
using platform::desktop::Monitor;

struct WindowTarget : ::testing::Test {
  SimDesktop s;
  base::async::Runtime runtime{base::async::Runtime::Options{1, 1, 0}};
  platform::desktop::WindowHandle editor = 0;
  std::string editor_id;

  void SetUp() override {
    s.process(12, "editor");
    s.process(13, "viewer");
    s.d.set_monitors({Monitor{1, "left", true, {0, 0, 1000, 800}, {0, 0, 1000, 800}, 1.0},
                      Monitor{2, "right", false, {1000, 0, 2000, 800}, {1000, 0, 2000, 800}, 2.0}});
    editor = s.window(12, "notes", {100, 100, 500, 400});
    editor_id = *app_lib::windows_desktop_control::window_id_of_handle(s.d, editor);
  }
  std::expected<void, std::string> resolve(json& event) { return runtime.block_on(dwt::resolve_target(event, s.sim)); }
  json window_context(std::string id, json frame) {
    return {{"capture_id", "c1"},
            {"screen", {{"displayId", 1}, {"scaleFactor", 1.0}, {"originX", 100.0}, {"originY", 100.0}}},
            {"window", {{"window_id", std::move(id)}, {"frame", std::move(frame)}}}};
  }
  json sequence(json contexts, json steps) {
    return {{"action", "presentation.sequence"}, {"execution_id", "ex"}, {"capture_contexts", contexts}, {"steps", steps}};
  }
  json desktop_context(json shown) {
    return {{"capture_id", "c2"},
            {"shown_windows", std::move(shown)},
            {"screen", {{"index", 0}, {"displayId", 1}, {"scaleFactor", 1.0}, {"originX", 0.0}, {"originY", 0.0},
                        {"widthPx", 1000.0}, {"heightPx", 800.0}, {"scaledWidth", 500.0}, {"scaledHeight", 400.0}}}};
  }
};

TEST_F(WindowTarget, CapturedWindowsAreFollowedThroughMovesAndRefusedWhenGoneOrResized) {
  struct Case {
    std::function<void()> change;
    std::string error;  // empty: resolved
    double origin_x = 100;
  };
  const std::vector<Case> cases = {
      {[&] { s.d.move(editor, {220, 100}); }, "", 220},
      {[&] { s.d.update(editor, [](auto& f) { f.frame = platform::desktop::Rect{100, 100, 502, 400}; }); }, ""},
      {[&] { s.d.update(editor, [](auto& f) { f.frame = platform::desktop::Rect{100, 100, 503, 400}; }); },
       "capture_window_resized: the captured window changed size; capture it again"},
      {[&] { s.d.minimize(editor); }, "capture_window_gone: the captured window is closed, minimized or off screen"},
      {[&] { s.d.move(editor, {5000, 5000}); }, "capture_window_gone: the captured window is closed, minimized or off screen"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.change();
    json event = sequence({window_context(editor_id, {100, 100, 400, 300})},
                          {{{"kind", "click"}, {"capture_point", {{"capture_id", "c1"}, {"x", 5}, {"y", 5}}}}});
    auto resolved = resolve(event);
    if (c.error.empty()) {
      ASSERT_TRUE(resolved) << resolved.error();
      EXPECT_EQ(event["capture_contexts"][0]["screen"]["originX"], c.origin_x);
      EXPECT_EQ(event["capture_contexts"][0]["screen"]["originY"], 100.0);
      EXPECT_EQ(event["steps"][0]["expected_window_id"], editor_id);
      EXPECT_EQ(event["steps"][0]["_expected_native_target"], json::array({12, static_cast<std::uint32_t>(editor)}));
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error(), c.error);
    }
  }
}

TEST_F(WindowTarget, AWindowMovedToAnotherDisplayTakesItsDisplayAndScale) {
  s.d.move(editor, {1200, 100});
  // The right display has scale 2: the stored frame is in its units.
  json event = sequence({window_context(editor_id, {600, 50, 200, 150})},
                        {{{"kind", "hover"}, {"capture_point", {{"capture_id", "c1"}, {"x", 5}, {"y", 5}}}}});
  ASSERT_TRUE(resolve(event));
  EXPECT_EQ(event["capture_contexts"][0]["screen"]["displayId"], 2);
  EXPECT_EQ(event["capture_contexts"][0]["screen"]["scaleFactor"], 2.0);
  EXPECT_EQ(event["steps"][0]["target_display_id"], 2);
}

TEST_F(WindowTarget, StepsAreBoundToTheWindowTheyNameAndAgentsTargetsNeverSurvive) {
  const auto handle = static_cast<std::uint32_t>(editor);
  json event = sequence(json::array(), {
      {{"kind", "type"}, {"_expected_native_target", {1, 2}}},
      {{"kind", "click"}, {"semantic_target", {{"window_id", editor_id}}}},
      {{"kind", "click"}, {"click_count", 2}, {"semantic_target", {{"window_id", editor_id}}}},
      {{"kind", "scroll"}, {"window_id", editor_id}, {"_expected_native_target", {1, 2}}},
  });
  ASSERT_TRUE(resolve(event));
  EXPECT_FALSE(event["steps"][0].contains("_expected_native_target"));
  EXPECT_FALSE(event["steps"][1].contains("_expected_native_target"));
  EXPECT_EQ(event["steps"][2]["_expected_native_target"], json::array({12, handle}));
  EXPECT_EQ(event["steps"][3]["_expected_native_target"], json::array({12, handle}));

  struct Case {
    json step;
    json contexts;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {{{"kind", "hover"}, {"expected_window_id", "12:1"}, {"semantic_target", {{"window_id", "12:2"}}}},
       json::array(), "expected_window_id conflicts with semantic_target.window_id"},
      {{{"kind", "click"}, {"window_id", "12:9"}, {"capture_point", {{"capture_id", "c1"}, {"x", 1}, {"y", 1}}}},
       json::array({window_context(editor_id, {100, 100, 400, 300})}),
       "capture_window_mismatch: the capture shows window " + editor_id + ", not the window this step names"},
      {{{"kind", "drag"}, {"window_id", "12:9"}}, json::array(),
       "window 12:9 is no longer open; refresh with desktop_interact look:{what:'state'}"},
  };
  for (const auto& r : refusals) {
    json e = sequence(r.contexts, json::array({r.step}));
    auto resolved = resolve(e);
    ASSERT_FALSE(resolved) << r.step.dump();
    EXPECT_EQ(resolved.error(), r.error);
  }
}

TEST_F(WindowTarget, ACapturePointIsAcceptedOnlyOverAWindowTheCaptureShowed) {
  const auto handle = static_cast<std::uint32_t>(editor);
  const std::string advice =
      "send window_id from look state, or capture that window (look screenshot with window_id) and aim at the new "
      "capture";
  auto step_at = [](double x, double y) {
    return json{{"kind", "click"}, {"capture_point", {{"capture_id", "c2"}, {"x", x}, {"y", y}}}};
  };
  // Image (100, 100) is the global point (200, 200), on the editor.
  json event = sequence({desktop_context({{12, handle}, {"x"}, {12}, {12, -1}})}, {step_at(100, 100)});
  ASSERT_TRUE(resolve(event));
  EXPECT_EQ(event["steps"][0]["_expected_native_target"], json::array({12, handle}));
  // Its pre-action window set was recorded for the execution.
  const std::vector<desktop_window_capture::DisplayRect> displays{{1, 0, 0, 1000, 800}};
  EXPECT_TRUE(desktop_window_capture::check_window_set(s.d, desktop_window_capture::NativeTarget{12, handle}, "ex", displays));

  // A window that opened after the capture, this program's own window, nothing at all.
  const auto popup = s.window(13, "popup", {600, 600, 700, 700});
  s.window(static_cast<std::uint32_t>(::getpid()), "Korvel", {800, 0, 1000, 100});
  struct Case {
    json step;
    std::string error;
  };
  const std::vector<Case> cases = {
      {step_at(325, 325), "capture_window_not_shown: the window under this point was not on screen when capture c2 was "
                          "taken; " + advice},
      {step_at(450, 20), "Visual desktop input needs a window: no window the capture showed is under the point (the "
                         "point is on a Korvel window); " + advice},
      {step_at(20, 390), "Visual desktop input needs a window: no window the capture showed is under the point (no "
                         "window is under that point); " + advice},
      {{{"kind", "click"}, {"capture_rect", {{"capture_id", "c2"}}}},
       "Visual desktop input needs a window: name it on the desktop_interact call with window_id, app or tab"},
      {{{"kind", "drag"}, {"capture_path", {{"capture_id", "c2"}, {"points", json::array()}}}},
       "Visual desktop input needs a window: name it on the desktop_interact call with window_id, app or tab"},
  };
  (void)popup;
  for (const auto& c : cases) {
    json e = sequence({desktop_context({{12, handle}})}, json::array({c.step}));
    auto resolved = resolve(e);
    ASSERT_FALSE(resolved) << c.step.dump();
    EXPECT_EQ(resolved.error(), c.error);
  }
  // A window capture's context has no shown windows: a point into it needs a window.
  json window_capture = window_context(editor_id, {100, 100, 400, 300});
  window_capture["capture_id"] = "c2";
  auto location = dwt::locate_capture_point(step_at(1, 1), json::array({window_capture}));
  ASSERT_FALSE(location);
  EXPECT_EQ(location.error(), dwt::kNeedsWindow);
}

TEST(PlainLeftClick, OnlyOneLeftClick) {
  EXPECT_TRUE(dwt::is_plain_left_click({{"kind", "click"}}));
  EXPECT_TRUE(dwt::is_plain_left_click({{"kind", "click"}, {"button", "left"}, {"click_count", 1}}));
  EXPECT_FALSE(dwt::is_plain_left_click({{"kind", "click"}, {"button", nullptr}}));
  EXPECT_FALSE(dwt::is_plain_left_click({{"kind", "click"}, {"click_count", 1.0}}));
  EXPECT_FALSE(dwt::is_plain_left_click({{"kind", "hover"}}));
}

}  // namespace
