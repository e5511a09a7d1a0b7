#include "app_lib/lib/window_roles.hpp"

#include <gtest/gtest.h>

#include "app_lib/desktop_pin_window.hpp"
#include "app_lib/first_run_geometry.hpp"
#include "app_lib/owner/support.hpp"

namespace {

namespace lib = app_lib::lib;
using namespace owner_test;
using nlohmann::json;

TEST(WindowRoles, OverlayRoleByLabel) {
  struct Case {
    const char* label;
    bool overlay;
  } cases[] = {
      {"main", true},          {"display-0", true},   {"display-007", true},  {"display-4294967295", true},
      {"display-", false},     {"display-+1", false}, {"display--1", false},  {"display-12a", false},
      {"display-4294967296", false}, {"display-99999999999999999999", false}, {"Main", false},
      {"setup", false},        {"pin-ab", false},     {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::has_overlay_role(c.label), c.overlay) << c.label;
    auto r = lib::require_overlay_window(c.label);
    EXPECT_EQ(r.has_value(), c.overlay) << c.label;
    if (!r) {
      EXPECT_EQ(r.error(), "Workspace commands require a desktop overlay window");
    }
  }
}

TEST(WindowRoles, PinRoleByLabel) {
  std::string max_id(64, 'a');
  struct Case {
    std::string label;
    bool pin;
  } cases[] = {
      {"pin-0123-abcdef", true}, {"pin-" + max_id, true}, {"pin-" + max_id + "b", false}, {"pin-ABC", false},
      {"pin-", false},           {"pin-g1", false},       {"pin-a b", false},             {"display-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::has_pin_role(c.label), c.pin) << c.label;

  EXPECT_TRUE(lib::require_overlay_or_pin("pin-ab", lib::kDesktopReaderRefusal));
  EXPECT_TRUE(lib::require_overlay_or_pin("display-3", lib::kDesktopReaderRefusal));
  EXPECT_EQ(lib::require_overlay_or_pin("setup", lib::kDesktopReaderRefusal).error(),
            "This window may not read the desktop");
}

TEST(WindowRoles, DisplayLabelForAgents) {
  EXPECT_EQ(lib::display_label("\\\\.\\DISPLAY12"), "Display 12");
  EXPECT_EQ(lib::display_label("\\\\.\\DISPLAY"), "\\\\.\\DISPLAY");
  EXPECT_EQ(lib::display_label("\\\\.\\DISPLAY1a"), "\\\\.\\DISPLAY1a");
  EXPECT_EQ(lib::display_label("DISPLAY1"), "DISPLAY1");
  EXPECT_EQ(lib::display_label(""), "");
}

class WindowOps : public testing::Test {
 protected:
  WindowOps() : app(test_context()) {
    app.set_displays({display(1, {0, 0, 3840, 2160}, {0, 0, 3840, 2080}, 2.0, true),
                      display(2, {3840, 0, 1920, 1080}, {3840, 0, 1920, 1040}, 0.0, false)});
    app.manage(std::make_shared<app_lib::first_run_geometry::FirstRunGeometry>());
    for (const char* label : {"main", "display-1", "setup", "pin-ab"}) app.create_window(window(label, {100, 100}));
  }
  void make_card_host(std::string_view label) {
    app.try_state<app_lib::first_run_geometry::FirstRunGeometry>()->insert(label, {0, 0, 10, 10});
  }
  shell::WindowRecord rec(std::string_view label) { return *app.window(label); }
  shell::App app;
};

TEST_F(WindowOps, ClickThroughSpareCardHosts) {
  ASSERT_TRUE(lib::apply_click_through(app, "display-1", true));
  EXPECT_TRUE(rec("display-1").ignore_cursor_events);
  ASSERT_TRUE(lib::apply_click_through(app, "display-1", false));
  EXPECT_FALSE(rec("display-1").ignore_cursor_events);

  app.update_window("setup", [](shell::WindowRecord& w) { w.ignore_cursor_events = true; });
  make_card_host("setup");
  ASSERT_TRUE(lib::apply_click_through(app, "setup", true));
  EXPECT_FALSE(rec("setup").ignore_cursor_events);  // made clickable again

  EXPECT_EQ(lib::apply_click_through(app, "gone", true).error(), "window `gone` not found");
}

TEST_F(WindowOps, ClickThroughCommand) {
  dispatch(app, {{"set_click_through", &lib::set_click_through}});
  EXPECT_EQ(text(call(app, "display-1", "set_click_through", json{{"enabled", true}})), "null");
  EXPECT_TRUE(rec("display-1").ignore_cursor_events);
  EXPECT_EQ(text(call(app, "display-1", "set_click_through", json{{"enabled", "yes"}})),
            "error: invalid args `enabled` for command `set_click_through`: invalid type: string \"yes\", expected a "
            "boolean");
  EXPECT_EQ(text(call(app, "display-1", "set_click_through", json::object())),
            "error: invalid args `enabled` for command `set_click_through`: command set_click_through missing "
            "required key enabled");
}

TEST_F(WindowOps, SetupStacking) {
  app.update_window("setup", [](shell::WindowRecord& w) { w.always_on_top = true; });
  ASSERT_TRUE(lib::apply_setup_stacking(app, "setup", false));
  EXPECT_FALSE(rec("setup").always_on_top);
  ASSERT_TRUE(lib::apply_setup_stacking(app, "setup", true));
  EXPECT_FALSE(rec("setup").always_on_top);

  EXPECT_EQ(lib::apply_setup_stacking(app, "display-1", true).error(),
            "Only the dedicated setup window may use normal setup stacking");
  ASSERT_TRUE(lib::apply_setup_stacking(app, "display-1", false));
  EXPECT_TRUE(rec("display-1").always_on_top);
  EXPECT_EQ(lib::apply_setup_stacking(app, "pin-ab", false).error(),
            "Workspace commands require a desktop overlay window");
  make_card_host("main");
  EXPECT_EQ(lib::apply_setup_stacking(app, "main", false).error(),
            "Legacy setup geometry must release before restoring its app host");
}

TEST_F(WindowOps, SetupStackingCommandOnTheMainThread) {
  dispatch(app, {{"set_first_run_window", &lib::set_first_run_window}});
  app.update_window("setup", [](shell::WindowRecord& w) { w.always_on_top = true; });
  {
    MainLoop loop(app);
    EXPECT_EQ(text(call(app, "setup", "set_first_run_window", json{{"active", false}})), "null");
    EXPECT_FALSE(rec("setup").always_on_top);
    EXPECT_EQ(text(call(app, "display-1", "set_first_run_window", json{{"active", true}})),
              "error: Only the dedicated setup window may use normal setup stacking");
    EXPECT_EQ(text(call(app, "pin-ab", "set_first_run_window", json{{"active", false}})),
              "error: Workspace commands require a desktop overlay window");
    EXPECT_EQ(text(call(app, "display-1", "set_first_run_window", json{{"active", false}})), "null");
    EXPECT_TRUE(rec("display-1").always_on_top);
  }
}

TEST_F(WindowOps, CommandWhoseMainThreadJobIsLostAnswersInterrupted) {
  std::optional<shell::Invoke> held;
  app.set_dispatcher([&](shell::Invoke call) {
    held = std::move(call);
    return true;
  });
  std::optional<shell::InvokeResult> answer;
  app.invoke("setup", "set_first_run_window", json{{"active", false}}, [&](shell::InvokeResult r) { answer = r; });
  ASSERT_TRUE(held);
  { MainLoop loop(app); }  // the loop has ended: no job runs any more
  lib::set_first_run_window(std::move(*held));
  held.reset();
  ASSERT_TRUE(answer);
  EXPECT_EQ(text(*answer), "error: Setup window transition was interrupted");
}

TEST_F(WindowOps, WorkAreaOfTheWindowsMonitor) {
  auto area = lib::window_monitor(app, "display-1");
  ASSERT_TRUE(area);
  EXPECT_EQ(*area, (lib::LogicalRect{0, 0, 1920, 1040}));

  // A scale factor of 0 counts as 1.
  app.update_window("main", [](shell::WindowRecord& w) { w.position = {4000, 10}; });
  EXPECT_EQ(*lib::window_monitor(app, "main"), (lib::LogicalRect{3840, 0, 1920, 1040}));

  app.update_window("main", [](shell::WindowRecord& w) { w.position = {-5000, -5000}; });
  EXPECT_EQ(lib::window_monitor(app, "main").error(), "window is not on any monitor");
}

TEST_F(WindowOps, WorkspacePlacement) {
  app.update_window("display-1", [](shell::WindowRecord& w) { w.resizable = true; });
  ASSERT_TRUE(lib::place_workspace_window(app, "display-1", {10, 20, 300, 200}, false));
  auto w = rec("display-1");
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.ignore_cursor_events);
  EXPECT_FALSE(w.shadow);
  EXPECT_EQ(w.position, (shell::Position{20, 40}));  // logical x scale 2
  EXPECT_EQ(w.size, (shell::Size{600, 400}));

  ASSERT_TRUE(lib::place_workspace_window(app, "setup", {0, 0, 100, 100}, true));
  EXPECT_TRUE(rec("setup").resizable);
  EXPECT_FALSE(rec("setup").always_on_top);
  EXPECT_FALSE(rec("setup").ignore_cursor_events);

  make_card_host("main");
  auto before = rec("main");
  ASSERT_TRUE(lib::place_workspace_window(app, "main", {10, 20, 300, 200}, false));
  auto after = rec("main");
  EXPECT_EQ(after.position, before.position);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.shadow, before.shadow);
  EXPECT_EQ(after.ignore_cursor_events, before.ignore_cursor_events);

  EXPECT_EQ(lib::place_workspace_window(app, "gone", {0, 0, 1, 1}, false).error(), "window `gone` not found");
}

TEST_F(WindowOps, MoveWindowLogical) {
  ASSERT_TRUE(lib::move_window_logical(app, "display-1", 5, 7));
  EXPECT_EQ(rec("display-1").position, (shell::Position{10, 14}));
}

TEST(PrimaryButton, FollowsSwappedButtonsAndRoles) {
  struct Reset {
    ~Reset() { lib::set_mouse_button_reader({}); }
  } reset;
  EXPECT_EQ(lib::is_primary_button_down("display-1"), false);  // the empty model

  lib::set_mouse_button_reader([] { return lib::MouseButtons{true, false, true}; });
  EXPECT_EQ(lib::is_primary_button_down("pin-ab"), true);  // swapped: the right button is primary
  lib::set_mouse_button_reader([] { return lib::MouseButtons{true, true, false}; });
  EXPECT_EQ(lib::is_primary_button_down("main"), false);
  lib::set_mouse_button_reader([] { return lib::MouseButtons{false, true, false}; });
  EXPECT_EQ(lib::is_primary_button_down("main"), true);
  EXPECT_EQ(lib::is_primary_button_down("setup").error(), "This window may not ask about the mouse");
}

TEST(DesktopPins, CallerCheckAndForgetting) {
  namespace pins = app_lib::desktop_pin_window;
  EXPECT_EQ(pins::authorize_pin_caller("main", "ab-12", false).value(), "pin-ab-12");
  EXPECT_EQ(pins::authorize_pin_caller("pin-ab-12", "ab-12", true).value(), "pin-ab-12");
  EXPECT_EQ(pins::authorize_pin_caller("pin-ab-12", "ab-12", false).error(),
            "This window may not change that desktop pin");
  EXPECT_EQ(pins::authorize_pin_caller("pin-cd", "ab-12", true).error(), "This window may not change that desktop pin");
  EXPECT_EQ(pins::authorize_pin_caller("main", "AB", false).error(), "Invalid frame id for a desktop pin");
  EXPECT_EQ(pins::authorize_pin_caller("main", "", false).error(), "Invalid frame id for a desktop pin");

  auto& registry = pins::PinRegistry::instance();
  registry.insert("pin-f0", {"f0", "project", pins::PinMaterial::Solid});
  ASSERT_TRUE(registry.find("pin-f0"));
  pins::forget_pin_record("pin-f0");
  pins::forget_pin_record("pin-f0");
  EXPECT_FALSE(registry.find("pin-f0"));
}

}  // namespace
