// The workspace window commands through the command table: the overlay gate, card hosts left
// alone, the saved monitor rectangle, the tray's workspace items and the task-list refresh.
#include "app_lib/workspace.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "app_lib/first_run_geometry.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/tray/menu.hpp"
#include "app_lib/tray/texts.hpp"
#include "peers/wait.hpp"

namespace {

namespace ws = app_lib::workspace;
using nlohmann::json;

shell::MenuItem check_item(std::string id) {
  shell::MenuItem m;
  m.id = std::move(id);
  m.kind = shell::MenuItem::Kind::Check;
  return m;
}

class Workspace : public testing::Test {
 protected:
  Workspace() {
    app_.set_displays({display(2, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0)});
    EXPECT_TRUE(app_.update_window("display-2", [](shell::WindowRecord& w) {
      w.position = {100, 100};
      w.size = {800, 600};
    }));
    app_.manage(rects_);
    app_.manage(hosts_);
    // A tray with the toggle and both mode items.
    shell::TrayIcon icon;
    icon.id = std::string(app_lib::tray::kTrayId);
    icon.menu = {check_item("toggle"), check_item("ws"), check_item("compact")};
    app_.set_tray(std::move(icon));
    auto toggle = std::make_shared<app_lib::WorkspaceToggleItem>();
    toggle->item = "toggle";
    app_.manage(toggle);
    auto modes = std::make_shared<app_lib::WorkspaceModeItems>();
    modes->item = "ws";
    modes->compact_item = "compact";
    app_.manage(modes);
    // The shown flag is process-wide: every test starts with the workspace hidden.
    app_lib::tray::set_jump_list_refresh({});
    ws::set_workspace_shown(app_, false);
    app_lib::tray::set_jump_list_refresh([this] { ++refreshes_; });
  }
  ~Workspace() override { app_lib::tray::set_jump_list_refresh({}); }

  static shell::Display display(std::uint32_t id, shell::Rect bounds, shell::Rect work, double scale) {
    shell::Display d;
    d.id = id;
    d.name = "d" + std::to_string(id);
    d.bounds = bounds;
    d.work_area = work;
    d.scale_factor = scale;
    d.primary = true;
    return d;
  }
  std::string run(std::string command, json args = json::object(), std::string window = "display-2") {
    auto f = app_.invoke(window, std::move(command), std::move(args));
    if (f.wait_for(peers::kWaitTimeout) != std::future_status::ready) throw peers::WaitTimeout("no answer");
    return command_test::text(f.get());
  }
  shell::WindowRecord win(std::string_view label = "display-2") { return *app_.window(label); }
  shell::MenuItem item(std::string_view id) { return *shell::find_menu_item(app_.tray(app_lib::tray::kTrayId)->menu, id); }

  shell::App app_ = command_test::make_app();
  std::shared_ptr<ws::WorkspaceRects> rects_ = std::make_shared<ws::WorkspaceRects>();
  std::shared_ptr<app_lib::first_run_geometry::FirstRunGeometry> hosts_ =
      std::make_shared<app_lib::first_run_geometry::FirstRunGeometry>();
  std::atomic<int> refreshes_{0};
};

TEST_F(Workspace, OnlyOverlayWindowsPassTheGate) {
  // ("display-+3" is not a label the shell accepts for a window; the gate's own table has it.)
  for (const char* label : {"display-0", "display-007", "display-4294967295", "display-", "display-x",
                            "display--1", "display-4294967296"}) {
    shell::WindowOptions o;
    o.label = label;
    ASSERT_TRUE(app_.create_window(o)) << label;
  }
  for (const char* label : {"main", "display-0", "display-007", "display-4294967295"})
    EXPECT_EQ(run("sync_korv_canvas_capture", {{"active", true}}, label), "null") << label;
  for (const char* label : {"setup", "pin-ab12", "display-", "display-x", "display--1", "display-4294967296"})
    for (const char* command : {"enter_korv_window", "enter_korv_workspace_preview_window",
                                "exit_korv_workspace_preview_window", "exit_workspace_window", "focus_desktop_window"})
      EXPECT_EQ(run(command, json::object(), label), "error: Workspace commands require a desktop overlay window")
          << command << " from " << label;
}

TEST_F(Workspace, ACardHostIsLeftAlone) {
  hosts_->insert("display-2", {1, 2, 3, 4});
  const auto before = win();
  for (const char* command : {"enter_korv_window", "enter_korv_workspace_preview_window",
                              "exit_korv_workspace_preview_window", "exit_workspace_window"})
    EXPECT_EQ(run(command), "null") << command;
  EXPECT_EQ(run("sync_korv_canvas_capture", {{"active", true}}), "null");
  EXPECT_EQ(win().position, before.position);
  EXPECT_EQ(win().size, before.size);
  EXPECT_EQ(win().ignore_cursor_events, before.ignore_cursor_events);
  EXPECT_EQ(rects_->get("display-2"), std::nullopt);
  EXPECT_FALSE(app_lib::tray::workspace_visible());
  EXPECT_FALSE(item("ws").checked);
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(Workspace, EnteringTwiceKeepsTheFirstRectangleForTheExit) {
  app_.set_displays({display(2, {0, 0, 1920, 1080}, {0, 0, 1920, 1000}, 1.0)});
  EXPECT_EQ(run("enter_korv_window"), "null");
  EXPECT_EQ(win().position, (shell::Position{0, 0}));
  EXPECT_EQ(win().size, (shell::Size{1920, 1000}));
  EXPECT_TRUE(win().ignore_cursor_events);
  EXPECT_FALSE(win().resizable);
  EXPECT_TRUE(app_lib::tray::workspace_visible());
  EXPECT_EQ(item("toggle").text.substr(0, 14), "Hide Workspace");
  EXPECT_TRUE(item("ws").checked);
  EXPECT_FALSE(item("compact").checked);

  // The taskbar shrinks; the second entry stores nothing new and the task list is not refreshed again.
  app_.set_displays({display(2, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0)});
  EXPECT_EQ(run("enter_korv_window"), "null");
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(run("enter_korv_workspace_preview_window"), "null");
  EXPECT_TRUE(win().resizable);
  EXPECT_FALSE(win().ignore_cursor_events);
  EXPECT_EQ(run("exit_korv_workspace_preview_window"), "null");
  EXPECT_TRUE(win().ignore_cursor_events);

  EXPECT_EQ(run("exit_workspace_window"), "null");
  EXPECT_EQ(win().size, (shell::Size{1920, 1000}));
  EXPECT_EQ(rects_->get("display-2"), std::nullopt);
  EXPECT_FALSE(app_lib::tray::workspace_visible());
  EXPECT_EQ(refreshes_, 2);
  EXPECT_EQ(item("toggle").text.substr(0, 14), "Show Workspace");
  EXPECT_FALSE(item("ws").checked);
  EXPECT_TRUE(item("compact").checked);
}

TEST_F(Workspace, TheExitKeepsTheWindowInsideItsMonitorNow) {
  // Without a stored rectangle: the window covers its monitor.
  EXPECT_EQ(run("exit_workspace_window"), "null");
  EXPECT_EQ(win().size, (shell::Size{1920, 1040}));

  // A rectangle stored on a large monitor is shrunk to the smaller one the window is on now.
  app_.set_displays({display(2, {0, 0, 3840, 2160}, {0, 0, 3840, 2120}, 1.0)});
  EXPECT_EQ(run("enter_korv_window"), "null");
  app_.set_displays({display(2, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0)});
  EXPECT_EQ(run("exit_workspace_window"), "null");
  EXPECT_EQ(win().position, (shell::Position{0, 0}));
  EXPECT_EQ(win().size, (shell::Size{1920, 1040}));
}

TEST_F(Workspace, OnNoMonitorTheExitChangesNothing) {
  ASSERT_TRUE(app_.update_window("display-2", [](shell::WindowRecord& w) { w.position = {9000, 9000}; }));
  EXPECT_EQ(run("enter_korv_workspace_preview_window"), "error: window is not on any monitor");
  EXPECT_TRUE(item("ws").checked);  // the mode was applied before the monitor was read
  item("ws");
  const auto label = item("toggle").text;
  EXPECT_EQ(run("exit_workspace_window"), "error: window is not on any monitor");
  EXPECT_FALSE(app_lib::tray::workspace_visible());
  EXPECT_EQ(item("toggle").text, label);
  EXPECT_FALSE(item("compact").checked);
}

TEST_F(Workspace, CanvasCaptureOnlyTogglesTheClicks) {
  const auto before = win();
  EXPECT_EQ(run("sync_korv_canvas_capture", {{"active", true}}), "null");
  EXPECT_FALSE(win().ignore_cursor_events);
  EXPECT_EQ(win().position, before.position);
  EXPECT_EQ(win().size, before.size);
  EXPECT_EQ(run("sync_korv_canvas_capture", {{"active", false}}), "null");
  EXPECT_TRUE(win().ignore_cursor_events);
  // A mode other than the three checks neither item.
  ws::apply_workspace_mode(app_, "other");
  EXPECT_FALSE(item("ws").checked);
  EXPECT_FALSE(item("compact").checked);
}

TEST_F(Workspace, FocusGoesToTheCallingOverlay) {
  EXPECT_EQ(run("focus_desktop_window", json::object(), "main"), "null");
  EXPECT_TRUE(win("main").focused);
  EXPECT_EQ(run("focus_desktop_window"), "null");
  EXPECT_TRUE(win("display-2").focused);
  EXPECT_EQ(run("onboarding_show_desktop", json::object(), "pin-ab12"), "null");
}

}  // namespace
