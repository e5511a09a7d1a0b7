// Later launches, the tray anchor, exit requests and the stop sequence.
#include "app_lib/lib/second_launch.hpp"

#include <gtest/gtest.h>

#include "base/async/test_loop.hpp"
#include "app_lib/installer_handoff/installer_handoff.hpp"
#include "app_lib/installer_handoff/tray_anchor.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "shell/app.hpp"

namespace {

using namespace app_lib::lib;
using app_lib::installer_handoff::AnchorRequest;
using app_lib::installer_handoff::TrayAnchor;
using base::async::Clock;
using namespace std::chrono_literals;

shell::App second_launch_test_app() {
  auto ctx = generated_context(shell::AssetTable{});
  EXPECT_TRUE(ctx.has_value());
  return shell::App(std::move(*ctx));
}

shell::Display display(std::uint32_t id, shell::Rect bounds, double scale = 1.0, bool primary = false) {
  shell::Display d;
  d.id = id;
  d.name = "display " + std::to_string(id);
  d.bounds = bounds;
  d.work_area = {bounds.x, bounds.y, bounds.width, bounds.height - 40};
  d.scale_factor = scale;
  d.primary = primary;
  return d;
}

void add_window(shell::App& app, std::string label, shell::Rect r) {
  shell::WindowOptions o;
  o.label = std::move(label);
  o.url = shell::WebviewUrl::app("index-desktop.html");
  o.position = shell::Position{r.x, r.y};
  o.size = shell::Size{r.width, r.height};
  ASSERT_TRUE(app.create_window(o));
}

std::vector<shell::PageEvent> named(const std::vector<shell::PageEvent>& events, std::string_view name) {
  std::vector<shell::PageEvent> out;
  for (const auto& e : events)
    if (e.name == name) out.push_back(e);
  return out;
}

TEST(LaunchAction, CatalogueNamesAfterTheFirstFlag) {
  using app_lib::installer_handoff::action_from_args;
  for (std::string_view name : app_lib::installer_handoff::kLaunchActions)
    EXPECT_EQ(action_from_args({"p", "--korvel-action", std::string(name)}), std::string(name));
  EXPECT_EQ(action_from_args({"--korvel-action", "settings"}), "settings");  // the program path counts too
  EXPECT_EQ(action_from_args({"p"}), std::nullopt);
  EXPECT_EQ(action_from_args({"p", "--korvel-action"}), std::nullopt);
  EXPECT_EQ(action_from_args({"p", "--korvel-action", "open"}), std::nullopt);
  EXPECT_EQ(action_from_args({"p", "--korvel-action", "open", "--korvel-action", "quit"}), std::nullopt);
  EXPECT_EQ(action_from_args({"p", "--korvel-action", "--korvel-action", "quit"}), std::nullopt);
}

TEST(TrayAnchorRect, PhysicalRequestsUseTheOverlayOfTheDisplayUnderTheCentre) {
  auto app = second_launch_test_app();
  app.set_displays({display(1, {0, 0, 1920, 1080}, 1.0, true), display(2, {1920, 0, 2560, 1440}, 2.0)});
  add_window(app, "display-1", {0, 0, 1920, 1080});
  add_window(app, "display-2", {1920, 0, 2560, 1440});
  add_window(app, "main", {0, 0, 800, 600});

  // On display 2 (scale 2): relative to its overlay, in its logical pixels.
  auto a = app_lib::installer_handoff::tray_anchor_rect(app, AnchorRequest{true, {2000, 1400, 40, 40}});
  EXPECT_EQ(a, (TrayAnchor{2, 40, 700, 20, 20}));
  // A centre on no display: the nearest overlay.
  auto off = app_lib::installer_handoff::tray_anchor_rect(app, AnchorRequest{true, {-100, 10, 20, 20}});
  EXPECT_EQ(off, (TrayAnchor{1, -100, 10, 20, 20}));
  // A logical request compares with the overlays' logical rectangles and keeps its size.
  auto logical = app_lib::installer_handoff::tray_anchor_rect(app, AnchorRequest{false, {2500, 10, 10, 10}});
  EXPECT_EQ(logical, (TrayAnchor{2, 1540, 10, 10, 10}));
}

TEST(TrayAnchorRect, NoOverlayForTheDisplayMeansNoAnchor) {
  auto app = second_launch_test_app();
  app.set_displays({display(1, {0, 0, 1920, 1080}, 1.0, true), display(2, {1920, 0, 1920, 1080})});
  add_window(app, "display-1", {0, 0, 1920, 1080});
  add_window(app, "display-02x", {1920, 0, 1920, 1080});  // not an overlay label
  EXPECT_EQ(app_lib::installer_handoff::tray_anchor_rect(app, AnchorRequest{true, {2000, 10, 40, 40}}), std::nullopt);
  EXPECT_TRUE(app_lib::installer_handoff::tray_anchor_rect(app, AnchorRequest{true, {10, 10, 40, 40}}));
}

TEST(TrayAnchor, FallsBackToABoxNearThePrimaryCorner) {
  auto app = second_launch_test_app();
  EXPECT_EQ(app_lib::installer_handoff::tray_anchor(app), std::nullopt);  // no display
  app.set_displays({display(1, {-1920, 0, 1920, 1080}), display(2, {0, 0, 1920, 1080}, 1.0, true)});
  add_window(app, "display-1", {-1920, 0, 1920, 1080});
  add_window(app, "display-2", {0, 0, 1920, 1080});
  // Work area 1920 x 1040: the box at (1720, 1000).
  EXPECT_EQ(app_lib::installer_handoff::tray_anchor(app), (TrayAnchor{2, 1720, 1000, 40, 40}));
  EXPECT_EQ(app_lib::installer_handoff::tray_anchor(app, shell::Rect{-100, 1050, 24, 24}),
            (TrayAnchor{1, 1820, 1050, 24, 24}));
}

TEST(TrayToastAnchor, TheTrayAnchorOnlyOnTheAskedDisplayElseItsEdge) {
  using app_lib::installer_handoff::tray_toast_anchor;
  auto app = second_launch_test_app();
  app.set_displays({display(1, {0, 0, 1920, 1080}, 1.0, true), display(2, {1920, 0, 1920, 1080})});
  add_window(app, "display-1", {0, 0, 1920, 1040});
  add_window(app, "display-2", {1920, 0, 1920, 1040});
  const shell::Rect button{1800, 1040, 48, 40};
  const TrayAnchor tray{1, 1800, 1040, 48, 40};
  const TrayAnchor edge2{2, 1888, 1040, 24, 24};  // over display 2's bottom taskbar
  const struct {
    std::optional<std::uint32_t> asked, fallback;
    TrayAnchor expected;
  } cases[] = {
      {1, std::nullopt, tray},  {2, std::nullopt, edge2}, {9, 1, tray}, {9, 2, edge2},
      {9, 8, tray},             {std::nullopt, 2, edge2}, {std::nullopt, std::nullopt, tray},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tray_toast_anchor(app, button, c.asked, c.fallback), c.expected)
        << c.asked.value_or(0) << "/" << c.fallback.value_or(0);
}

TEST(TrayToastAnchor, WithoutATrayAnchorTheEdgeOfAnOverlay) {
  using app_lib::installer_handoff::tray_toast_anchor;
  auto app = second_launch_test_app();  // no displays: no tray anchor
  EXPECT_EQ(tray_toast_anchor(app, std::nullopt, 3, std::nullopt), std::nullopt);
  add_window(app, "display-7", {0, 0, 800, 600});
  add_window(app, "display-3", {800, 0, 800, 600});
  add_window(app, "main", {0, 0, 100, 100});
  const TrayAnchor edge3{3, 768, 600, 24, 24}, edge7{7, 768, 600, 24, 24};
  EXPECT_EQ(tray_toast_anchor(app, std::nullopt, std::nullopt, std::nullopt), edge3);  // the lowest number
  EXPECT_EQ(tray_toast_anchor(app, std::nullopt, 7, std::nullopt), edge7);
  EXPECT_EQ(tray_toast_anchor(app, std::nullopt, 9, 7), edge7);
  EXPECT_EQ(tray_toast_anchor(app, std::nullopt, 9, 8), edge3);
}

TEST(SecondInstance, APlainLaunchOpensTheTrayPanel) {
  auto app = second_launch_test_app();
  app.set_displays({display(7, {0, 0, 1920, 1080}, 1.0, true)});
  add_window(app, "display-7", {0, 0, 1920, 1080});

  on_second_instance(app, {"korvel-desktop"}, "/home/u");
  const auto events = named(app.page_events("display-7"), "tray-panel-open");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"displayId":7,"x":1720.0,"y":1000.0,"width":40.0,"height":40.0})");

  // With arguments there is no tray panel.
  on_second_instance(app, {"korvel-desktop", "--korvel-action", "tray_voice_chat"}, "/");
  on_second_instance(app, {"korvel-desktop", "--unknown"}, "/");
  EXPECT_EQ(named(app.page_events("display-7"), "tray-panel-open").size(), 1u);
}

TEST(SecondInstance, WithoutAnOverlayNothingIsSent) {
  auto app = second_launch_test_app();
  add_window(app, "main", {0, 0, 800, 600});
  on_second_instance(app, {"korvel-desktop"}, "/");  // no display
  app.set_displays({display(1, {0, 0, 1920, 1080}, 1.0, true)});
  on_second_instance(app, {"korvel-desktop"}, "/");  // no overlay
  EXPECT_TRUE(named(app.page_events("main"), "tray-panel-open").empty());
}

TEST(SecondInstance, DeepLinksReachThePages) {
  auto app = second_launch_test_app();
  add_window(app, "main", {0, 0, 800, 600});
  on_second_instance(app, {"korvel-desktop", "korvel-app://open?x=1", "https://example.com/"}, "/");
  const auto links = named(app.page_events("main"), "deep-link://new-url");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].json(), nlohmann::json::array({"korvel-app://open?x=1"}));
  EXPECT_TRUE(named(app.page_events("main"), "tray-panel-open").empty());
}

TEST(SecondInstance, AnInstallerHandoffIsRecordedAndAnnounced) {
  auto app = second_launch_test_app();
  add_window(app, "main", {0, 0, 800, 600});
  auto state = std::make_shared<app_lib::installer_handoff::InstallerHandoff>();
  ASSERT_TRUE(app.manage(state));
  const std::string handoff = "--korvel-installer-handoff=1,4567," + std::string(64, 'c') + ",prod," +
                              app.package_info().version.to_string();
  on_second_instance(app, {"korvel-desktop", handoff}, "/");
  ASSERT_TRUE(state->pending);
  EXPECT_EQ(state->pending->port, 4567);
  EXPECT_EQ(named(app.page_events("main"), "korvel://installer-handoff-pending").size(), 1u);
  EXPECT_TRUE(named(app.page_events("main"), "tray-panel-open").empty());
}

// "quit" from a later launch asks for exit code 0; the stop sequence runs and the loop ends.
TEST(SecondInstance, QuitEndsTheRunningInstanceWithZero) {
  auto app = second_launch_test_app();
  app.run_on_main([app]() mutable { on_second_instance(app, {"korvel-desktop", "--korvel-action", "quit"}, "/"); });
  auto code = app.run(&on_run_event);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST(RunEvents, AnExitWithoutCodeIsRefusedOneWithACodeIsNot) {
  auto app = second_launch_test_app();
  int refused_checks = 0;
  app.request_exit();
  app.request_exit();
  app.run_on_main([&] { ++refused_checks; });
  app.request_exit(3);
  app.run_on_main([&] { ++refused_checks; });  // never runs: the loop has ended
  auto code = app.run(&on_run_event);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(refused_checks, 1);
}

// ---- the stop sequence on a manual clock ----

struct StopLog {
  std::vector<std::pair<std::string, Clock::Duration>> started;
  std::vector<std::string> finished;
  Clock::TimePoint origin{};
};

// A step that records its start and then waits `takes` (for ever when none).
StopStep step(StopLog& log, std::string_view name, std::optional<Clock::Duration> limit,
              std::optional<Clock::Duration> takes) {
  return StopStep{name, limit, [&log, name, takes](shell::App&, Clock& clock) -> boost::asio::awaitable<void> {
                    log.started.emplace_back(name, clock.now() - log.origin);
                    auto wait = clock.sleep_for(takes.value_or(24h));
                    co_await std::move(wait);
                    log.finished.emplace_back(name);
                  }};
}

TEST(StopSequence, StepsRunInOrderEachWithinItsLimit) {
  auto app = second_launch_test_app();
  StopLog log;
  bool engine_started = true;
  int stop_commands = 0;
  const std::vector<StopStep> steps = {
      step(log, "screen recordings", kScreenRecordingsLimit, std::nullopt),  // hangs: cut at 10 s
      step(log, "agent-runtime setup runs", kSetupRunsLimit, 2s),            // ends early
      step(log, "wake-word capture", kWakeCaptureLimit, std::nullopt),       // cut at 3 s
      step(log, "foreground operation", std::nullopt, 0s),
      StopStep{"terminal sessions", std::nullopt,
               [](shell::App&, Clock&) -> boost::asio::awaitable<void> {
                 throw std::runtime_error("Terminal session lock poisoned");  // ignored
                 co_return;
               }},
      step(log, "companion", kCompanionLimit, std::nullopt),  // cut at 10 s
      dictation_engine_stop_step([&](shell::App&) {
        ++stop_commands;
        return engine_started;
      }),
      step(log, "dictation workers", std::nullopt, 0s),
  };
  ASSERT_EQ(steps.size(), kStopStepOrder.size());
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].name, kStopStepOrder[i]);

  base::async::TestLoop loop;
  log.origin = loop.clock().now();
  auto task = loop.spawn(run_stop_sequence(app, loop.clock(), steps));
  loop.advance(9999ms);
  EXPECT_EQ(log.started.size(), 1u);
  loop.advance(1ms);
  loop.advance(2s);  // the setup runs end by themselves at 12 s
  loop.advance(3s);  // the wake capture is cut at 15 s
  loop.advance(10s);  // the companion is cut at 25 s
  EXPECT_FALSE(task.done());  // the engine pause
  loop.advance(299ms);
  EXPECT_FALSE(task.done());
  loop.advance(1ms);
  ASSERT_TRUE(task.done());
  task.get();

  const std::vector<std::pair<std::string, Clock::Duration>> expected = {
      {"screen recordings", 0s}, {"agent-runtime setup runs", 10s}, {"wake-word capture", 12s},
      {"foreground operation", 15s}, {"companion", 15s}, {"dictation workers", 25300ms}};
  EXPECT_EQ(log.started, expected);
  EXPECT_EQ(log.finished, (std::vector<std::string>{"agent-runtime setup runs", "foreground operation", "dictation workers"}));
  EXPECT_EQ(stop_commands, 1);
}

TEST(StopSequence, NoPauseWhenTheEngineNeverStarted) {
  auto app = second_launch_test_app();
  StopLog log;
  const std::vector<StopStep> steps = {dictation_engine_stop_step([](shell::App&) { return false; }),
                                       step(log, "dictation workers", std::nullopt, 0s)};
  base::async::TestLoop loop;
  log.origin = loop.clock().now();
  auto task = loop.spawn(run_stop_sequence(app, loop.clock(), steps));
  ASSERT_TRUE(task.done());
  EXPECT_EQ(log.started, (std::vector<std::pair<std::string, Clock::Duration>>{{"dictation workers", 0s}}));
}

TEST(StopSequence, TheTableFollowsTheFixedOrder) {
  std::ptrdiff_t last = -1;
  for (const auto& s : stop_steps()) {
    const auto at = std::find(kStopStepOrder.begin(), kStopStepOrder.end(), s.name) - kStopStepOrder.begin();
    ASSERT_LT(at, std::ssize(kStopStepOrder)) << s.name;
    EXPECT_GT(at, last) << s.name;
    last = at;
  }
}

}  // namespace
