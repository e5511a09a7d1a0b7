// The capture after a foreground action on the simulated desktop: the target window once the
// screen has settled, the display instead when there is no target, it has gone or the
// application opened another window, the registration and the notices around it.
#include <gtest/gtest.h>

#include "app_lib/companion_core/capture_registry.hpp"
#include "app_lib/companion_core/desktop_window_capture.hpp"
#include "app_lib/companion_core/desktop_window_target.hpp"
#include "app_lib/screenshot.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "base/async/runtime.hpp"
#include "peers/log_capture.hpp"
#include "sim_desktop.hpp"

namespace {

using namespace app_lib::companion_core;
using desktop_test::SimDesktop;
using nlohmann::json;
using platform::desktop::Monitor;
namespace dwc = desktop_window_capture;

shell::Context context() {
  shell::Context c;
  c.config.product_name = "Test";
  c.config.identifier = "example.test.desktop";
  return c;
}

struct ActionCapture : ::testing::Test {
  SimDesktop s;
  base::async::Runtime runtime{base::async::Runtime::Options{1, 1, 0}};
  shell::App app{context()};
  event_receiver::CaptureRegistry registry;
  std::vector<std::string> events;  // "<name> <phase or ordinal>"
  platform::desktop::WindowHandle editor = 0;
  std::string editor_id;

  void SetUp() override {
    app.manage(std::make_shared<app_lib::screenshot::Screenshot>());
    for (const char* name : {"korvel://compact-resource-lifecycle", "korvel://compact-resource-thumbnail"}) {
      app.listen(name, [this](const shell::Event& e) {
        const json p = e.json();
        events.push_back(e.name + " " + (p.contains("phase") ? p["phase"].dump() : p["ordinal"].dump()));
      });
    }
    s.process(12, "editor");
    s.d.set_monitors({Monitor{1, "left", true, {0, 0, 1000, 800}, {0, 0, 1000, 800}, 1.0},
                      Monitor{2, "right", false, {1000, 0, 2000, 800}, {1000, 0, 2000, 800}, 1.5}});
    s.d.set_cursor(platform::desktop::Point{1500, 100});
    editor = s.window(12, "notes", {1300, 150, 2200, 750});
    editor_id = *app_lib::windows_desktop_control::window_id_of_handle(s.d, editor);
  }
  std::expected<json, std::string> capture(std::optional<json> result, std::optional<std::uint32_t> display = std::nullopt) {
    return runtime.block_on(dwc::capture_for_action(dwc::CaptureEnvironment{app, s.sim, nullptr}, registry, "ex",
                                                    std::nullopt, display, std::move(result)));
  }
  // What the executor does before the action: binds the step to its window (which records the
  // application's window set).
  void before_action() {
    json event = {{"action", "presentation.sequence"},
                  {"execution_id", "ex"},
                  {"steps", {{{"kind", "click"}, {"window_id", editor_id}}}}};
    ASSERT_TRUE(runtime.block_on(desktop_window_target::resolve_target(event, s.sim)));
  }
  json native() { return {{"target_pid", 12}, {"target_window_id", static_cast<std::uint32_t>(editor)}}; }
};

TEST_F(ActionCapture, TheSettledTargetWindowIsRegisteredAndAnnounced) {
  before_action();
  peers::LogCapture log;
  auto shot = capture(native());
  ASSERT_TRUE(shot) << shot.error();
  // The window's frame on the 1.5 display, clipped area: 1300..2000 x 150..750.
  EXPECT_EQ((*shot)["window"], (json{{"window_id", editor_id},
                                     {"frame", {{"x", 1300 / 1.5}, {"y", 100.0}, {"width", 600.0}, {"height", 400.0}}}}));
  EXPECT_EQ((*shot)["displayId"], 2);
  EXPECT_EQ((*shot)["widthPx"], 700);
  EXPECT_EQ((*shot)["settle"]["reason"], "stable");
  EXPECT_EQ((*shot)["phase_timings_ms"]["settle_ms"], (*shot)["settle"]["ms"]);
  EXPECT_EQ((*shot)["execution_id"], "ex");
  const std::string id = (*shot)["capture_id"];
  ASSERT_EQ(registry.captures.size(), 1u);
  EXPECT_EQ(registry.captures.back()->context["window"]["window_id"], editor_id);
  EXPECT_EQ(events, (std::vector<std::string>{"korvel://compact-resource-lifecycle \"started\"",
                                              "korvel://compact-resource-thumbnail 0",
                                              "korvel://compact-resource-lifecycle \"finished\""}));
  EXPECT_TRUE(log.has(base::log::Level::Info, "app_lib::companion_core::event_receiver_foreground::capture",
                      "post_action_settle settled=true ms=" + (*shot)["settle"]["ms"].dump() + " samples=" +
                          (*shot)["settle"]["samples"].dump() + " reason=\"stable\""));
  // The recorded window set was taken: a second capture for the same window falls back.
  auto again = capture(native(), 1);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->contains("window"));
  EXPECT_TRUE(log.has(base::log::Level::Info, "app_lib::companion_core::event_receiver_foreground::capture",
                      "post_action_capture_display_fallback reason=no pre-action window set was recorded for this window"));
}

TEST_F(ActionCapture, TheDisplayIsCapturedWhenTheAppOpensAnotherWindow) {
  before_action();
  const auto dialog_before = s.window(12, "find", {1400, 200, 1600, 300});
  (void)dialog_before;  // one that existed before the action does not count
  before_action();
  s.d.at(std::chrono::milliseconds(100), [](platform::desktop::Simulated& d) {
    platform::desktop::WindowFacts f;
    f.pid = 12;
    f.visible = true;
    f.cloaked = false;
    f.title = "Save changes?";
    f.frame = platform::desktop::Rect{100, 100, 300, 200};
    d.add_window(f);
  });
  peers::LogCapture log;
  auto shot = capture(native());
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_FALSE(shot->contains("window"));
  ASSERT_TRUE(shot->contains("screens"));
  EXPECT_EQ((*shot)["screens"].size(), 1u);
  EXPECT_EQ((*shot)["screens"][0]["displayId"], 2) << "the display that held the window before the wait";
  EXPECT_TRUE(log.has(base::log::Level::Info, "app_lib::companion_core::desktop_window_capture",
                      "post_action_capture_display_fallback reason=the app opened another window"));
}

TEST_F(ActionCapture, WithoutATargetTheCallersDisplayOrThePointersScreen) {
  for (const json& result : {json{{"window_id", "browser:tab-1"}}, json{{"target_pid", 1234}, {"target_window_id", 4294967296ull}}}) {
    auto shot = capture(result, 1);
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ((*shot)["screens"][0]["displayId"], 1);
    EXPECT_TRUE(shot->contains("capture_id"));
  }
  auto pointer = capture(std::nullopt);
  ASSERT_TRUE(pointer) << pointer.error();
  EXPECT_EQ((*pointer)["screens"][0]["displayId"], 2);
  EXPECT_EQ((*pointer)["screens"][0]["isCursorScreen"], true);
}

TEST_F(ActionCapture, NoScreenshotServiceNothingRegisteredNoNotice) {
  shell::App bare{context()};
  auto shot = runtime.block_on(dwc::capture_for_action(dwc::CaptureEnvironment{bare, s.sim, nullptr}, registry, "ex",
                                                       std::nullopt, 1, std::nullopt));
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(), "screenshot service is not available");
  EXPECT_TRUE(registry.captures.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(ActionCapture, AWindowCaptureWithAndWithoutTheSettleWait) {
  auto plain = runtime.block_on(dwc::capture_window(dwc::CaptureEnvironment{app, s.sim, nullptr}, editor_id,
                                                    json{{"display_id", 1}}));
  ASSERT_FALSE(plain) << "the caller's display_id is sent to the service";
  auto settled = runtime.block_on(dwc::capture_window(dwc::CaptureEnvironment{app, s.sim, nullptr}, editor_id,
                                                      json{{"settle", nullptr}}));
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_TRUE(settled->contains("settle"));
  EXPECT_EQ((*settled)["window"]["window_id"], editor_id);
  auto gone = runtime.block_on(dwc::capture_window(dwc::CaptureEnvironment{app, s.sim, nullptr}, "12:99", json::object()));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "capture_window_gone: the captured window is closed, minimized or off screen");
}

TEST(CaptureTargets, FromTheNativeResult) {
  using T = dwc::CaptureTarget;
  EXPECT_EQ(dwc::capture_target(json{{"target_pid", -3}, {"target_window_id", 9}}),
            std::optional<T>(T(dwc::NativeTarget{-3, 9})));
  EXPECT_EQ(dwc::capture_target(json{{"target_pid", 1234}, {"target_window_id", 4294967296ull}, {"window_id", "a:b"}}),
            std::optional<T>(T(std::string("a:b"))));
  EXPECT_EQ(dwc::capture_target(json{{"window_id", "browser:1"}}), std::nullopt);
  EXPECT_EQ(dwc::capture_target(json{{"window_id", "browser"}}), std::nullopt);
  EXPECT_EQ(dwc::capture_target(std::nullopt), std::nullopt);
  EXPECT_EQ(dwc::window_description("4:1", dwc::Frame{300, 150, 900, 600}, 1.5),
            (json{{"window_id", "4:1"}, {"frame", {{"x", 200.0}, {"y", 100.0}, {"width", 600.0}, {"height", 400.0}}}}));
}

}  // namespace
