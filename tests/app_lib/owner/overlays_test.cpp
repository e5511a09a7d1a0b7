// The display list from the desktop's monitors, and the overlays that follow it: confirmed
// topology changes only, never on an empty list, card hosts kept.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app_lib/first_run_geometry.hpp"
#include "app_lib/first_run_rehearsal.hpp"
#include "app_lib/setup_window.hpp"
#include "app_lib/owner/owner.hpp"
#include "app_lib/owner/support.hpp"
#include "app_lib/tray/menu.hpp"
#include "app_lib/windows_displays.hpp"
#include "app_lib/windows_overlay.hpp"
#include "base/log.hpp"

namespace {

namespace displays = app_lib::windows_displays;
namespace overlay = app_lib::windows_overlay;
namespace owner = app_lib::owner;
using namespace owner_test;
using displays::ShellMonitor;

ShellMonitor monitor(std::optional<std::string> name, std::int32_t x, std::int32_t y, std::uint32_t w = 1920,
                     std::uint32_t h = 1080, double scale = 1.0) {
  ShellMonitor m;
  m.name = std::move(name);
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  m.work_area = shell::Rect{double(x), double(y), double(w), double(h) - 40};
  m.scale_factor = scale;
  return m;
}

// The monitors the desktop reports, as a test sets them; the query can be made to fail.
struct FakeDisplays {
  std::vector<ShellMonitor> monitors;
  std::optional<ShellMonitor> primary;
  std::optional<std::string> failure;

  void install(shell::App& app) {
    app.set_display_source([this]() -> std::expected<std::vector<shell::Display>, std::string> {
      if (failure) return std::unexpected(*failure);
      return displays::display_records(monitors, primary);
    });
  }
};

struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    base::log::set_sink([this](const base::log::Record& r) { lines.emplace_back(r.message); });
  }
  ~LogCapture() { base::log::set_sink({}); }
};

TEST(DisplayIds, Fnv1aOfTheNameOrThePositionKey) {
  EXPECT_EQ(displays::display_id_for("\\\\.\\DISPLAY1"), 3229624234u);
  EXPECT_EQ(displays::display_id_for(""), 2166136261u);
  auto records = displays::display_records({monitor(std::nullopt, -1920, 0), monitor("DP-1", 0, 0)}, std::nullopt);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "at--1920x0");
  EXPECT_EQ(records[0].id, 2811988126u);
  EXPECT_EQ(records[1].id, displays::display_id_for("DP-1"));
  // The id follows the name alone: another place, size and scale keep it.
  auto moved = displays::display_records({monitor("DP-1", 2560, 100, 3840, 2160, 2.0)}, std::nullopt);
  EXPECT_EQ(moved[0].id, records[1].id);
}

TEST(DisplayIds, PrimaryByNameOrElseByPosition) {
  struct Case {
    const char* what;
    std::vector<ShellMonitor> monitors;
    std::optional<ShellMonitor> primary;
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {"no primary known", {monitor("A", 0, 0), monitor("B", 1920, 0)}, std::nullopt, {false, false}},
      {"names compared", {monitor("A", 0, 0), monitor("B", 1920, 0)}, monitor("B", 0, 0), {false, true}},
      {"unnamed monitor at the primary's place",
       {monitor(std::nullopt, 0, 0), monitor(std::nullopt, 1920, 0)},
       monitor("A", 0, 0),
       {true, false}},
      {"a named primary and an unnamed other elsewhere", {monitor("A", 0, 0), monitor(std::nullopt, 1920, 0)},
       monitor("A", 0, 0), {true, false}},
  };
  for (const auto& c : cases) {
    auto records = displays::display_records(c.monitors, c.primary);
    std::vector<bool> got;
    for (const auto& r : records) got.push_back(r.primary);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(DisplayList, AFailedQueryLogsAndAnEmptyOneDoesNot) {
  shell::App app(test_context());
  FakeDisplays fake;
  fake.install(app);
  LogCapture log;
  EXPECT_TRUE(displays::list_displays(app).empty());
  EXPECT_TRUE(log.lines.empty());
  fake.failure = "the desktop went away";
  EXPECT_TRUE(displays::list_displays(app).empty());
  EXPECT_EQ(log.lines, std::vector<std::string>{"overlay: could not enumerate monitors: the desktop went away"});
}

TEST(OverlayLabels, ParseBackOnlyDecimal32BitIds) {
  struct Case {
    std::string_view label;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {{"display-7", 7},         {"display-+7", 7},          {"display-4294967295", 4294967295u},
                        {"display-4294967296", {}}, {"display-", {}},          {"display--1", {}},
                        {"display-1a", {}},         {"pin-1", {}},             {"display-00", 0}};
  for (const auto& c : cases) EXPECT_EQ(overlay::parse_display_label(c.label), c.id) << c.label;
}

TEST(Topology, DiffersOnGeometryScaleAndOrderButNotName) {
  auto a = displays::display_records({monitor("A", 0, 0), monitor("B", 1920, 0)}, monitor("A", 0, 0));
  auto renamed = a;
  renamed[0].name = "other";
  EXPECT_FALSE(overlay::topology_differs(a, renamed));
  auto swapped = std::vector<shell::Display>{a[1], a[0]};
  EXPECT_TRUE(overlay::topology_differs(a, swapped));
  auto scaled = a;
  scaled[1].scale_factor = 1.5;
  EXPECT_TRUE(overlay::topology_differs(a, scaled));
  auto nan = a;
  nan[0].scale_factor = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(overlay::topology_differs(nan, nan));
  auto work = a;
  work[0].work_area.height -= 1;
  EXPECT_TRUE(overlay::topology_differs(a, work));
  EXPECT_TRUE(overlay::topology_differs(a, {a[0]}));
}

class Watcher : public testing::Test {
 protected:
  Watcher() : app(test_context()), state(std::make_shared<owner::OwnerState>()) {
    app.manage(state);
    app.manage(std::make_shared<overlay::OverlayState>());
    fake.monitors = {monitor("A", 0, 0)};
    fake.primary = fake.monitors[0];
    fake.install(app);
    overlay::build_overlays(app);
  }
  std::vector<std::string> labels() const { return app.window_labels(); }
  std::string label(const char* name) const {
    return "display-" + std::to_string(displays::display_id_for(name));
  }

  shell::App app;
  std::shared_ptr<owner::OwnerState> state;
  FakeDisplays fake;
  overlay::TopologyWatcher watcher;
};

TEST_F(Watcher, ANewMonitorIsBuiltOnlyOnceItHeldForATick) {
  EXPECT_EQ(labels(), std::vector<std::string>{label("A")});
  EXPECT_FALSE(watcher.tick(app));  // nothing amiss
  fake.monitors.push_back(monitor("B", 1920, 0));
  EXPECT_FALSE(watcher.tick(app));
  EXPECT_EQ(labels().size(), 1u);
  // A monitor that flickers away and back restarts the wait.
  fake.monitors.pop_back();
  EXPECT_FALSE(watcher.tick(app));
  fake.monitors.push_back(monitor("B", 1920, 0));
  EXPECT_FALSE(watcher.tick(app));
  EXPECT_TRUE(watcher.tick(app));
  EXPECT_EQ(labels(), (std::vector<std::string>{label("A"), label("B")}));
  EXPECT_EQ(state->snapshot(), (owner::OwnerSnapshot{label("A"), 1}));  // the owner stays, no new epoch
}

TEST_F(Watcher, AnEmptyListNeverRemovesOverlays) {
  LogCapture log;
  fake.monitors.clear();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(watcher.tick(app));
  overlay::build_overlays(app);
  EXPECT_EQ(labels(), std::vector<std::string>{label("A")});
  EXPECT_EQ(log.lines, std::vector<std::string>{"overlay: no monitors reported; not building any overlay window"});
  fake.failure = "gone";
  EXPECT_FALSE(watcher.tick(app));
  EXPECT_EQ(labels(), std::vector<std::string>{label("A")});
}

TEST_F(Watcher, ARenamedMonitorReplacesItsOverlayAndTheOwnerMoves) {
  std::vector<nlohmann::json> presence;
  app.listen("korvel://cursor-input-presence", [&](const shell::Event& e) { presence.push_back(e.json()); });
  fake.monitors = {monitor("A2", 0, 0)};
  fake.primary = fake.monitors[0];
  EXPECT_FALSE(watcher.tick(app));
  EXPECT_TRUE(watcher.tick(app));
  EXPECT_EQ(labels(), std::vector<std::string>{label("A2")});
  // The replaced overlay's presence is withdrawn.
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_EQ(presence[0]["windowLabel"], label("A"));
  EXPECT_EQ(presence[0]["show"], false);
  EXPECT_EQ(state->snapshot(), (owner::OwnerSnapshot{label("A2"), 2}));
  // A rebuild with nothing changed moves no epoch.
  overlay::build_overlays(app);
  EXPECT_EQ(state->epoch(), 2u);
}

TEST_F(Watcher, AChangedWorkAreaMovesTheOverlayAndRestampsIt) {
  fake.monitors[0].work_area.height = 900;
  EXPECT_FALSE(watcher.tick(app));
  EXPECT_TRUE(watcher.tick(app));
  auto w = *app.window(label("A"));
  EXPECT_EQ(w.size, (shell::Size{1920, 900}));
  ASSERT_FALSE(w.evaluated_scripts.empty());
  EXPECT_EQ(w.evaluated_scripts.back(), "window.__KORVEL_WORK_AREA_Y__ = 0; window.__KORVEL_WORK_AREA_HEIGHT__ = 900;");
}

TEST_F(Watcher, TheOwnerOverlayDestroyedPassesOwnershipToAnotherDisplay) {
  fake.monitors.push_back(monitor("B", 1920, 0));
  overlay::build_overlays(app);
  app.on_window_event([](shell::App& a, const shell::WindowEvent& e) { overlay::on_overlay_window_event(a, e); });
  ASSERT_EQ(state->label(), label("A"));
  app.close_window(label("B"));  // not the owner: nothing
  EXPECT_EQ(state->snapshot(), (owner::OwnerSnapshot{label("A"), 1}));
  app.close_window(label("A"));
  EXPECT_EQ(state->snapshot(), (owner::OwnerSnapshot{label("B"), 2}));
}

// The first-run pages' actions on two displays, the setup window on B.
class Presentation : public Watcher {
 protected:
  Presentation() {
    app.manage(rehearsal);
    app.manage(setup);
    fake.monitors.push_back(monitor("B", 1920, 0));
    overlay::build_overlays(app);
    app.create_window(window("setup"));
    auto s = setup->snapshot();
    s.display_id = id("B");
    setup->restore(s);
    app.listen(std::string(overlay::kFirstRunPresentationEvent), [&](const shell::Event& e) {
      events.push_back(e.json());
      raw.push_back(e.payload);
    });
  }
  static std::uint32_t id(const char* name) { return displays::display_id_for(name); }
  std::expected<void, std::string> act(std::string_view caller, std::string_view action,
                                       std::optional<std::uint32_t> display = std::nullopt) {
    return overlay::first_run_presentation_update(app, caller, *rehearsal, action, display);
  }
  std::string refusal(std::string_view caller, std::string_view action, std::optional<std::uint32_t> display = std::nullopt) {
    auto r = act(caller, action, display);
    return r ? "accepted" : r.error();
  }
  std::shared_ptr<app_lib::first_run_rehearsal::FirstRunRehearsal> rehearsal =
      std::make_shared<app_lib::first_run_rehearsal::FirstRunRehearsal>();
  std::shared_ptr<app_lib::setup_window::SetupWindow> setup = std::make_shared<app_lib::setup_window::SetupWindow>();
  std::vector<nlohmann::json> events;
  std::vector<std::string> raw;
};

TEST_F(Presentation, RefusedActionsChangeAndAnnounceNothing) {
  const std::string overlay_a = label("A");
  const struct {
    std::string caller, action;
    std::optional<std::uint32_t> display;
    const char* error;
  } cases[] = {
      {"gone", "brand-complete", std::nullopt, "Unknown presentation window"},
      {"setup", "pin", std::nullopt, "A setup display is required"},
      {overlay_a, "pin", id("B"), "The setup display is unavailable"},  // only the setup window pins
      {"setup", "pin", id("A"), "The setup display is unavailable"},    // not the setup window's display
      {"setup", "pin", 7, "The setup display is unavailable"},          // not a display at all
      {"setup", "PIN", id("B"), "Unknown first-run presentation action"},
      {"setup", "review", id("A"), "Unknown first-run presentation action"},  // no rehearsal generation yet
      {"setup", "dismiss", std::nullopt, "Unknown first-run presentation action"},
      {"setup", "", std::nullopt, "Unknown first-run presentation action"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.caller, c.action, c.display), c.error) << c.caller << " " << c.action;
  EXPECT_EQ(rehearsal->snapshot(), app_lib::first_run_rehearsal::RehearsalValues{});
  EXPECT_TRUE(events.empty());
}

TEST_F(Presentation, AcceptedActionsAnnounceTheWholeContext) {
  ASSERT_TRUE(act("setup", "pin", id("B")));
  ASSERT_TRUE(act(label("A"), "review-error"));
  ASSERT_TRUE(act(label("A"), "review-retry"));
  ASSERT_TRUE(act(label("A"), "review-retry"));
  ASSERT_TRUE(act("setup", "brand-complete"));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(raw.back(), R"({"revision":5,"enabled":false,"generation":0,"dismissed":0,"brandCompleted":true,)"
                       R"("accountDisplayId":)" +
                           std::to_string(id("B")) +
                           R"(,"reviewRequested":false,"reviewDisplayId":null,"reviewError":false,"reviewAttempt":2})");

  // Once the rehearsal has a generation, review and dismiss apply.
  rehearsal->update([](auto& v) { v.generation = 3; });
  ASSERT_TRUE(act(label("A"), "review", id("A")));
  ASSERT_TRUE(act(label("A"), "dismiss"));
  auto v = rehearsal->snapshot();
  EXPECT_TRUE(v.review_requested);
  EXPECT_EQ(v.review_display_id, id("A"));
  EXPECT_EQ(v.dismissed, 3u);
  ASSERT_TRUE(act(label("A"), "review-complete"));
  ASSERT_TRUE(act(label("A"), "brand-consumed"));
  v = rehearsal->snapshot();
  EXPECT_FALSE(v.review_requested);
  EXPECT_FALSE(v.brand_completed);
  EXPECT_EQ(v.revision, 9u);
}

TEST_F(Presentation, ADisplayThatLeavesIsForgottenAtTheNextBuild) {
  rehearsal->update([](auto& v) { v.generation = 1; });
  ASSERT_TRUE(act("setup", "pin", id("B")));
  ASSERT_TRUE(act(label("A"), "review", id("A")));
  events.clear();
  overlay::build_overlays(app);  // nothing gone: no snapshot
  EXPECT_TRUE(events.empty());
  fake.monitors.pop_back();
  overlay::build_overlays(app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["accountDisplayId"], nullptr);
  EXPECT_EQ(events[0]["reviewDisplayId"], id("A"));
  EXPECT_EQ(events[0]["revision"], 3);
  // It does not come back with its display.
  fake.monitors.push_back(monitor("B", 1920, 0));
  overlay::build_overlays(app);
  EXPECT_EQ(rehearsal->snapshot().account_display_id, std::nullopt);
  EXPECT_EQ(events.size(), 1u);
}

// Clicks on the tray icon open the panel at the icon's anchor (left press) or close it (right).
TEST(TrayIconClicks, LeftPressOpensRightPressClosesTheRestIsIgnored) {
  shell::App app(test_context());
  app.manage(std::make_shared<owner::OwnerState>());
  app.set_displays({display(3, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, true)});
  overlay::build_overlays(app);
  auto events = [&] {
    std::vector<std::string> out;
    for (const auto& e : app.page_events("display-3"))
      if (e.name.starts_with("tray-panel")) out.push_back(e.name + " " + e.payload);
    return out;
  };
  shell::TrayEvent e;
  e.id = "main";
  e.rect = shell::Rect{1800, 1040, 40, 40};
  e.button = shell::TrayEvent::Button::Left;
  e.pressed = false;
  displays::toggle_tray_panel(app, e);
  e.kind = shell::TrayEvent::Kind::DoubleClick;
  e.pressed = true;
  displays::toggle_tray_panel(app, e);
  e.button = shell::TrayEvent::Button::Middle;
  e.kind = shell::TrayEvent::Kind::Click;
  displays::toggle_tray_panel(app, e);
  EXPECT_TRUE(events().empty());
  e.button = shell::TrayEvent::Button::Right;
  displays::toggle_tray_panel(app, e);
  e.button = shell::TrayEvent::Button::Left;
  displays::toggle_tray_panel(app, e);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "tray-panel-close null",
                          R"(tray-panel-open {"displayId":3,"x":1800.0,"y":1040.0,"width":40.0,"height":40.0})"}));
}

}  // namespace
