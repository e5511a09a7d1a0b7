#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app_lib/desktop_pin_window.hpp"
#include "app_lib/first_run_geometry.hpp"
#include "app_lib/owner/owner.hpp"
#include "app_lib/owner/page_globals.hpp"
#include "app_lib/owner/support.hpp"
#include "app_lib/setup_window.hpp"
#include "app_lib/windows_overlay.hpp"
#include "app_lib/windows_overlay_window.hpp"

namespace {

namespace owner = app_lib::owner;
namespace overlay = app_lib::windows_overlay;
namespace overlay_window = app_lib::windows_overlay_window;
namespace setup = app_lib::setup_window;
namespace setup_display = app_lib::setup_window_display;
namespace pins = app_lib::desktop_pin_window;
using namespace owner_test;

TEST(ScriptNumbers, ShortestFormWithoutPointForWholeValues) {
  EXPECT_EQ(owner::script_number(1920.0), "1920");
  EXPECT_EQ(owner::script_number(1366 / 1.25), "1092.8");
  EXPECT_EQ(owner::script_number(0.1), "0.1");
  EXPECT_EQ(owner::script_number(-0.5), "-0.5");
  EXPECT_EQ(owner::script_number(1e21), "1e+21");
  EXPECT_EQ(owner::script_number(std::nan("")), "null");
  EXPECT_EQ(owner::logical(300, 0), 300);
  EXPECT_EQ(owner::logical(300, -2), 300);
  EXPECT_EQ(owner::logical(300, 2), 150);
}

class Overlays : public testing::Test {
 protected:
  Overlays() : app(test_context()), state(std::make_shared<owner::OwnerState>()) {
    app.manage(state);
    app.set_displays({display(1, {0, 0, 1366, 768}, {0, 0, 1366, 728}, 1.25, false),
                      display(2, {1366, 0, 2880, 1620}, {1366, 0, 2880, 1560}, 1.5, true),
                      display(3, {4246, 0, 300, 400}, {4246, 20, 300, 380}, 0.0, false)});
  }
  shell::App app;
  std::shared_ptr<owner::OwnerState> state;
};

TEST_F(Overlays, OneOverlayPerDisplayWithItsStartupScript) {
  overlay::build_overlays(app);
  EXPECT_EQ(state->snapshot(), (owner::OwnerSnapshot{"display-2", 1}));
  EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"display-1", "display-2", "display-3"}));

  auto owner_window = *app.window("display-2");
  EXPECT_EQ(owner_window.url, shell::WebviewUrl::app("index-desktop.html"));
  // The channel's start-up script, then the page's own globals.
  ASSERT_EQ(owner_window.initialization_scripts.size(), 2u);
  EXPECT_TRUE(owner_window.initialization_scripts[0].starts_with(R"(if(["korvel://localhost")"));
  EXPECT_EQ(owner_window.initialization_scripts[1],
            "window.__KORVEL_OWNER__ = true; window.__KORVEL_DISPLAY_ID__ = 2; window.__KORVEL_DISPLAY_IS_MAIN__ = "
            "true; window.__KORVEL_DISPLAY_IS_BUILTIN__ = false; window.__KORVEL_DISPLAY_HAS_NOTCH__ = false; "
            "window.__KORVEL_DISPLAY_NOTCH_WIDTH__ = 0; window.__KORVEL_DISPLAY_NOTCH_HEIGHT__ = 0; "
            "window.__KORVEL_OWNER_LABEL__ = \"display-2\"; window.__KORVEL_OWNER_EPOCH__ = 1; "
            "window.__KORVEL_WORK_AREA_X__ = 910.6666666666666; window.__KORVEL_WORK_AREA_Y__ = 0; "
            "window.__KORVEL_WORK_AREA_WIDTH__ = 1920; window.__KORVEL_WORK_AREA_HEIGHT__ = 1040;" +
                owner::context_menu_script());

  auto other = app.window("display-1")->initialization_scripts[1];
  EXPECT_TRUE(other.starts_with("window.__KORVEL_OWNER__ = false; window.__KORVEL_DISPLAY_ID__ = 1; "
                                "window.__KORVEL_DISPLAY_IS_MAIN__ = false;"));
  EXPECT_NE(other.find("window.__KORVEL_OWNER_LABEL__ = \"display-2\"; window.__KORVEL_OWNER_EPOCH__ = 1;"),
            std::string::npos);
  EXPECT_NE(other.find("window.__KORVEL_WORK_AREA_WIDTH__ = 1092.8; window.__KORVEL_WORK_AREA_HEIGHT__ = 582.4;"),
            std::string::npos);

  // A scale factor of 0 leaves the physical values.
  auto zero = app.window("display-3")->initialization_scripts[1];
  EXPECT_NE(zero.find("window.__KORVEL_WORK_AREA_X__ = 4246; window.__KORVEL_WORK_AREA_Y__ = 20; "
                      "window.__KORVEL_WORK_AREA_WIDTH__ = 300; window.__KORVEL_WORK_AREA_HEIGHT__ = 380;"),
            std::string::npos);

  // A second build keeps the owner and builds nothing twice.
  overlay::build_overlays(app);
  EXPECT_EQ(state->snapshot(), (owner::OwnerSnapshot{"display-2", 1}));
  EXPECT_EQ(app.window_labels().size(), 3u);
}

TEST_F(Overlays, OverlayWithoutOwner) {
  auto d = overlay_window::overlay_display(app.displays()[0]);
  auto script = overlay_window::overlay_startup_script(d, false, std::nullopt, 0);
  EXPECT_NE(script.find("window.__KORVEL_OWNER_LABEL__ = null; window.__KORVEL_OWNER_EPOCH__ = 0;"),
            std::string::npos);
}

TEST_F(Overlays, RestampRenewsTopAndHeightThenAnnounces) {
  overlay::build_overlays(app);
  auto d = overlay_window::overlay_display(app.displays()[1]);
  d.work_top = 60;
  d.work_height = 1500;
  overlay_window::restamp_display_metrics(app, d);
  EXPECT_EQ(app.window("display-2")->evaluated_scripts,
            (std::vector<std::string>{"window.__KORVEL_WORK_AREA_Y__ = 40; window.__KORVEL_WORK_AREA_HEIGHT__ = 1000;"}));
  auto events = app.page_events("display-1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "korvel://display-metrics-changed");
  EXPECT_EQ(events.back().payload, "null");

  auto count = app.page_events("display-1").size();
  d.id = 9;  // no such overlay: nothing is announced
  overlay_window::restamp_display_metrics(app, d);
  EXPECT_EQ(app.page_events("display-1").size(), count);
}

TEST_F(Overlays, SetupWindowScriptAndOwnerGuard) {
  overlay::build_overlays(app);
  auto active = std::make_shared<setup::SetupWindow>();
  app.manage(active);
  active->begin_presentation();
  active->begin_presentation();
  auto geometry = std::make_shared<app_lib::first_run_geometry::FirstRunGeometry>();
  app.manage(geometry);

  auto d = setup_display::setup_display(display(7, {0, 0, 3840, 2160}, {0, 0, 3840, 2080}, 2.0, true));
  EXPECT_EQ(setup::build_setup_window(app, "display-1", d).error(), "Only the current desktop owner may present setup");
  EXPECT_EQ(setup::build_setup_window(app, "setup", d).error(), "Workspace commands require a desktop overlay window");
  auto built = setup::build_setup_window(app, "display-2", d);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->title, "Korvel Setup");
  EXPECT_EQ(built->url, shell::WebviewUrl::app("index-desktop.html"));
  ASSERT_EQ(built->initialization_scripts.size(), 2u);
  EXPECT_EQ(built->initialization_scripts[0],
            R"(Object.assign(window, {"__KORVEL_SURFACE__":"setup","__KORVEL_SETUP_BOUNDED__":false,)"
            R"("__KORVEL_OWNER__":false,"__KORVEL_OWNER_LABEL__":"display-2","__KORVEL_OWNER_EPOCH__":1,)"
            R"("__KORVEL_DISPLAY_ID__":7,"__KORVEL_DISPLAY_IS_MAIN__":true,"__KORVEL_DISPLAY_IS_BUILTIN__":false,)"
            R"("__KORVEL_DISPLAY_HAS_NOTCH__":false,"__KORVEL_DISPLAY_NOTCH_WIDTH__":0.0,)"
            R"("__KORVEL_DISPLAY_NOTCH_HEIGHT__":0.0,"__KORVEL_WORK_AREA_X__":0.0,"__KORVEL_WORK_AREA_Y__":0.0,)"
            R"("__KORVEL_WORK_AREA_WIDTH__":1920.0,"__KORVEL_WORK_AREA_HEIGHT__":1040.0});)"
            "window.__KORVEL_SETUP_ACTIVE__=true;window.__KORVEL_SETUP_GENERATION__=2;" +
                owner::context_menu_script());

  // Once the setup window hosts a card, its globals say so; a zero scale gives null work-area values.
  geometry->insert("setup", {0, 0, 1, 1});
  auto zero = setup_display::setup_display(display(3, {0, 0, 10, 10}, {0, 0, 10, 10}, 0.0, false));
  auto script = setup_display::display_globals_script(zero, app);
  EXPECT_NE(script.find(R"("__KORVEL_SETUP_BOUNDED__":true)"), std::string::npos);
  EXPECT_NE(script.find(R"("__KORVEL_WORK_AREA_X__":null,"__KORVEL_WORK_AREA_Y__":null,)"
                        R"("__KORVEL_WORK_AREA_WIDTH__":null,"__KORVEL_WORK_AREA_HEIGHT__":null})"),
            std::string::npos);
}

TEST_F(Overlays, PinWindowScript) {
  pins::PinRecord pin{"ab-12", "proj", pins::PinMaterial::Acrylic};
  EXPECT_EQ(pins::pin_startup_script(pin, app),
            R"(Object.assign(window, {"__KORVEL_SURFACE__":"pin","__KORVEL_PIN__":{"frameId":"ab-12",)"
            R"("projectId":"proj","material":"acrylic"},"__KORVEL_OWNER__":false,"__KORVEL_OWNER_LABEL__":null,)"
            R"("__KORVEL_OWNER_EPOCH__":0});)" +
                owner::context_menu_script());

  overlay::build_overlays(app);
  auto built = pins::build_pin_window(app, pin, {10, 10, 200, 100});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->label, "pin-ab-12");
  EXPECT_NE(built->initialization_scripts[0].find(R"("__KORVEL_OWNER_LABEL__":"display-2","__KORVEL_OWNER_EPOCH__":1)"),
            std::string::npos);
  EXPECT_TRUE(pins::PinRegistry::instance().find("pin-ab-12"));
  pins::forget_pin_record("pin-ab-12");
  EXPECT_EQ(pins::build_pin_window(app, {"AB", "p", pins::PinMaterial::Solid}, {}).error(),
            "Invalid frame id for a desktop pin");
}

}  // namespace
