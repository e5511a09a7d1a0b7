// The setup window's activations: generation, saved geometry, readiness and the rollback of a
// failed activation.
#include <gtest/gtest.h>

#include "app_lib/first_run_rehearsal.hpp"
#include "app_lib/owner/owner.hpp"
#include "app_lib/owner/support.hpp"
#include "app_lib/setup_window.hpp"
#include "app_lib/windows_overlay.hpp"

namespace {

namespace setup = app_lib::setup_window;
namespace owner = app_lib::owner;
using namespace owner_test;

class SetupPresentation : public testing::Test {
 protected:
  SetupPresentation() {
    app.manage(state);
    app.manage(setup_state);
    app.set_displays({display(1, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, true)});
    app_lib::windows_overlay::build_overlays(app);  // display-1 owns the desktop
    app.on_window_event([](shell::App& a, const shell::WindowEvent& e) {
      app_lib::windows_overlay::on_overlay_window_event(a, e);
    });
  }
  shell::WindowRecord window() const { return *app.window("setup"); }

  shell::App app{test_context()};
  std::shared_ptr<owner::OwnerState> state = std::make_shared<owner::OwnerState>();
  std::shared_ptr<setup::SetupWindow> setup_state = std::make_shared<setup::SetupWindow>();
};

TEST_F(SetupPresentation, GenerationsReadinessAndSavedGeometry) {
  ASSERT_TRUE(setup::present_setup_window(app, "display-1", false, "p1"));
  EXPECT_FALSE(app.window("setup"));
  EXPECT_FALSE(setup_state->snapshot().active);

  ASSERT_TRUE(setup::present_setup_window(app, "display-1", true, "p1"));
  EXPECT_FALSE(window().visible);  // shown only once the page has painted
  EXPECT_EQ(window().size, (shell::Size{1920, 1040}));
  EXPECT_TRUE(window().initialization_scripts[0].starts_with(R"(if(["korvel://localhost")"));
  EXPECT_EQ(window().evaluated_scripts.back(),
            "window.__KORVEL_SETUP_ACTIVE__=true;window.__KORVEL_SETUP_GENERATION__=1;"
            "window.dispatchEvent(new Event('korvel:setup-window-changed'));");
  ASSERT_TRUE(setup::present_setup_window(app, "display-1", true, "p1"));
  EXPECT_EQ(setup_state->snapshot().generation, 1u);  // a repeated activation is not a new one

  EXPECT_EQ(setup::show_when_ready(app, "setup", 0), false);
  EXPECT_FALSE(window().visible);
  EXPECT_EQ(setup::show_when_ready(app, "display-1", 1).error(), "Setup geometry requires the dedicated setup window");
  EXPECT_EQ(setup::show_when_ready(app, "setup", 1), true);
  EXPECT_TRUE(window().visible);
  EXPECT_EQ(setup::show_when_ready(app, "setup", 1), true);

  // Moved by the user, hidden, then activated again under the same id: the place is kept.
  app.update_window("setup", [](shell::WindowRecord& w) { w.position = {300, 200}; w.size = {800, 600}; });
  ASSERT_TRUE(setup::present_setup_window(app, "display-1", false, "ignored"));
  EXPECT_FALSE(window().visible);
  EXPECT_EQ(setup_state->snapshot().presentation_id, "p1");
  ASSERT_TRUE(setup::present_setup_window(app, "display-1", true, "p1"));
  EXPECT_EQ(setup_state->snapshot().generation, 2u);
  EXPECT_EQ(window().position, (shell::Position{300, 200}));
  EXPECT_EQ(setup::show_when_ready(app, "setup", 1), false);  // the page of the older activation

  // Another presentation: a fresh activation goes back onto the display's work area.
  ASSERT_TRUE(setup::present_setup_window(app, "display-1", false, "p1"));
  ASSERT_TRUE(setup::present_setup_window(app, "display-1", true, "p2"));
  EXPECT_EQ(window().position, (shell::Position{0, 0}));
  EXPECT_FALSE(setup_state->snapshot().saved_geometry);
}

TEST_F(SetupPresentation, ThePresentedSetupWindowPinsItsOwnDisplay) {
  app_lib::first_run_rehearsal::FirstRunRehearsal rehearsal;
  ASSERT_TRUE(setup::present_setup_window(app, "display-1", true, "p1"));
  EXPECT_EQ(setup_state->snapshot().display_id, 1u);
  EXPECT_TRUE(app_lib::windows_overlay::first_run_presentation_update(app, "setup", rehearsal, "pin", 1));
  EXPECT_EQ(rehearsal.snapshot().account_display_id, 1u);
}

TEST_F(SetupPresentation, CloseRequestsAreRefusedAndADestroyedWindowEndsThePresentation) {
  ASSERT_TRUE(setup::present_setup_window(app, "display-1", true, "p1"));
  EXPECT_FALSE(app.request_close("setup"));
  EXPECT_TRUE(app.window("setup"));
  auto last = [&] { return app.page_events("display-1").back().name; };
  EXPECT_EQ(last(), "korvel://setup-window-close-requested");
  EXPECT_FALSE(app.request_close("display-1"));  // overlays stay open too
  EXPECT_EQ(last(), "workspace-close-requested");
  EXPECT_EQ(app.page_events("display-1").back().payload, "{}");
  app.close_window("setup");
  EXPECT_EQ(last(), "korvel://setup-window-destroyed");
  EXPECT_FALSE(setup_state->snapshot().active);
}

TEST_F(SetupPresentation, RefusalsAndAFailedActivationLeaveTheStateAsItWas) {
  EXPECT_EQ(setup::present_setup_window(app, "main", true, "p1").error(),
            "Only the current desktop owner may present setup");
  EXPECT_EQ(setup::present_setup_window(app, "display-1", true, "").error(), "Invalid setup presentation identity");
  EXPECT_EQ(setup::present_setup_window(app, "display-1", true, std::string(201, 'x')).error(),
            "Invalid setup presentation identity");
  const auto before = setup_state->snapshot();
  app.set_displays({display(1, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 0, true)});
  EXPECT_EQ(setup::present_setup_window(app, "display-1", true, "p1").error(), "Invalid setup display scale");
  EXPECT_EQ(setup_state->snapshot(), before);
  EXPECT_FALSE(app.window("setup"));
}

}  // namespace
