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

#include "app_lib/lib/visual_records.hpp"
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

// Only a well-formed confirmation of this request on this display with a drawn rectangle counts.
TEST(TrayPanelReady, TheConfirmationNeedsItsIdsAndADrawnRectangle) {
  struct Case {
    const char* payload;
    bool confirms;
  } cases[] = {
      {R"({"requestId":"r1","displayId":7,"rect":{"x":-5,"y":2.5,"width":10,"height":4}})", true},
      {R"(["r1",7,[0,0,10,4]])", true},  // array forms
      {R"({"rect":[0,0,10,4],"extra":1,"displayId":7,"requestId":"r1"})", true},
      {R"({"requestId":"r1","displayId":7,"rect":{"x":0,"y":0,"width":10,"height":4,"z":1}})", true},
      {R"({"requestId":"r1","displayId":7,"rect":[0,0,0,4]})", false},   // no width
      {R"({"requestId":"r1","displayId":7,"rect":[0,0,10,-4]})", false},  // negative height
      {R"({"requestId":"r1","displayId":7.0,"rect":[0,0,10,4]})", false},  // a fraction form
      {R"({"requestId":"r1","displayId":4294967303,"rect":[0,0,10,4]})", false},  // 7 + 2^32
      {R"({"requestId":"R1","displayId":7,"rect":[0,0,10,4]})", false},
      {R"({"requestId":"r1","displayId":7,"rect":[0,0,10]})", false},
      {R"(["r1",7,[0,0,10,4],1])", false},
      {R"("r1")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(app_lib::lib::panel_ready_confirms(nlohmann::json::parse(c.payload), "r1", 7), c.confirms);
  }
  EXPECT_EQ(app_lib::lib::read_panel_ready(nlohmann::json::parse(R"(["r1",7])")).error(),
            "invalid length 2, expected struct PanelReady with 3 elements");
}

}  // namespace

#include "app_lib/desktop_pin_window.hpp"
#include "app_lib/owner/support.hpp"

namespace {

using namespace owner_test;
namespace pinwin = app_lib::desktop_pin_window;

class PinCommands : public testing::Test {
 protected:
  PinCommands() {
    app.set_displays({display(1, {0, 0, 2560, 1440}, {0, 0, 2560, 1400}, 2.0, true)});
    dispatch(app, {{"open_desktop_pin", &pinwin::open_desktop_pin},
                   {"set_desktop_pin_rect", &pinwin::set_desktop_pin_rect},
                   {"close_desktop_pin", &pinwin::close_desktop_pin}});
    for (const char* label : {"display-1", "pin-ab"}) EXPECT_TRUE(app.create_window(window(label)));
  }
  shell::App app{test_context()};
};

TEST_F(PinCommands, OverlaysOpenPinsAndPinsOnlyChangeThemselves) {
  MainLoop loop(app);
  const nlohmann::json small = nlohmann::json::array({10, 20, 100, 50});
  EXPECT_EQ(text(call(app, "display-1", "open_desktop_pin", nlohmann::json{{"frameId", "c0ffee"}, {"projectId", "0a-1"}, {"rect", small}})),
            "null");
  auto pin = app.window("pin-c0ffee");
  ASSERT_TRUE(pin);
  EXPECT_TRUE(pin->visible);
  // 160 x 120 logical at scale 2, in physical pixels.
  EXPECT_EQ(pin->position, (shell::Position{20, 40}));
  EXPECT_EQ(pin->size, (shell::Size{320, 240}));

  EXPECT_EQ(text(call(app, "pin-c0ffee", "open_desktop_pin", nlohmann::json{{"frameId", "c0ffee"}, {"projectId", "0a"}, {"rect", small}})),
            "error: This window may not change that desktop pin");
  EXPECT_EQ(text(call(app, "display-1", "open_desktop_pin", nlohmann::json{{"frameId", "C0FFEE"}, {"projectId", "0a"}, {"rect", small}})),
            "error: Invalid frame id for a desktop pin");
  EXPECT_EQ(text(call(app, "display-1", "open_desktop_pin", nlohmann::json{{"frameId", "ab"}, {"projectId", "P"}, {"rect", small}})),
            "error: Invalid project id for a desktop pin");
  for (const auto& bad : {nlohmann::json::array({0, 0, -5, 100}), nlohmann::json::array({0, 0, 0, 100}), nlohmann::json::array({0, 0, 100, -1e300})})
    EXPECT_EQ(text(call(app, "display-1", "open_desktop_pin", nlohmann::json{{"frameId", "ab"}, {"projectId", "0a"}, {"rect", bad}})),
              "error: No display is available for a desktop pin");

  // The pin moves itself; another pin may not; a huge size is cut to the work area.
  EXPECT_EQ(text(call(app, "pin-c0ffee", "set_desktop_pin_rect",
                      nlohmann::json{{"frameId", "c0ffee"}, {"rect", nlohmann::json::array({0, 0, 1e9, 1e9})}})),
            "\"solid\"");
  EXPECT_EQ(app.window("pin-c0ffee")->size, (shell::Size{2560, 1400}));
  EXPECT_EQ(text(call(app, "pin-ab", "set_desktop_pin_rect", nlohmann::json{{"frameId", "c0ffee"}, {"rect", small}})),
            "error: This window may not change that desktop pin");
  EXPECT_EQ(text(call(app, "display-1", "set_desktop_pin_rect", nlohmann::json{{"frameId", "beef"}, {"rect", small}})),
            "error: That frame is not pinned to the desktop");

  EXPECT_EQ(text(call(app, "pin-c0ffee", "close_desktop_pin", nlohmann::json{{"frameId", "c0ffee"}})), "null");
  EXPECT_FALSE(app.window("pin-c0ffee"));
  EXPECT_FALSE(pinwin::PinRegistry::instance().find("pin-c0ffee"));
}

}  // namespace

#include "app_lib/window_restore.hpp"

namespace {

TEST(WindowRestore, OverlaysComeBackByTheUserOrByKorvel) {
  namespace wr = app_lib::window_restore;
  shell::App app{test_context()};
  for (const char* label : {"display-1", "pin-ab"}) EXPECT_TRUE(app.create_window(window(label)));
  app.update_window("display-1", [](shell::WindowRecord& w) { w.minimized = true; w.visible = false; });
  EXPECT_EQ(wr::restore_desktop_window(app, "pin-ab", wr::WindowOpener::User).error(),
            "Workspace commands require a desktop overlay window");
  ASSERT_TRUE(wr::restore_desktop_window(app, "display-1", wr::WindowOpener::Korvel));
  EXPECT_FALSE(app.window("display-1")->minimized);
  EXPECT_FALSE(app.window("display-1")->visible);  // Korvel does not show what the user hid
  ASSERT_TRUE(wr::restore_desktop_window(app, "display-1", wr::WindowOpener::User));
  EXPECT_TRUE(app.window("display-1")->visible);
  EXPECT_EQ(base::json::read<wr::WindowOpener>(nlohmann::json("Korvel")).error(),
            "unknown variant `Korvel`, expected `user` or `korvel`");
}

}  // namespace
