// The setup sequence: the quit action, the order of its steps, failures, and the once-only workers.
#include "app_lib/lib/setup.hpp"
#include "app_lib/windows_overlay.hpp"

#include <future>
#include <latch>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "app_lib/lib/second_launch.hpp"
#include "app_lib/lib/state_registry.hpp"
#include "shell/app.hpp"

namespace {

using namespace app_lib::lib;
using namespace std::chrono_literals;

shell::App setup_test_app() {
  auto ctx = generated_context(shell::AssetTable{});
  EXPECT_TRUE(ctx.has_value());
  return shell::App(std::move(*ctx));
}

TEST(QuitAction, OnlyTheExactActionQuitCounts) {
  struct Case {
    std::vector<std::string> args;
    bool quit;
  };
  const Case cases[] = {
      {{"korvel-desktop", "--korvel-action", "quit"}, true},
      {{"korvel-desktop", "--flag", "--korvel-action", "quit", "more"}, true},
      {{"korvel-desktop"}, false},
      {{"korvel-desktop", "--korvel-action"}, false},                      // the last argument
      {{"korvel-desktop", "quit", "--korvel-action"}, false},
      {{"korvel-desktop", "--korvel-action", "Quit"}, false},              // byte for byte
      {{"korvel-desktop", "--korvel-action", "quit "}, false},
      {{"korvel-desktop", "--korvel-action=quit"}, false},
      {{"korvel-desktop", "--Korvel-action", "quit"}, false},
      {{"korvel-desktop", "--korvel-action", "nope", "--korvel-action", "quit"}, false},  // first only
      {{"korvel-desktop", "--korvel-action", "tray_voice_chat"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(launched_with_quit_action(c.args), c.quit) << testing::PrintToString(c.args);
}

struct Recorder {
  std::vector<std::string> ran;
  SetupStep step(std::string_view name, StepResult result = {}) {
    return {name, [this, name, result](shell::App&) {
              ran.emplace_back(name);
              return result;
            }};
  }
};

TEST(SetupSequence, QuitEndsBeforeAnyStep) {
  auto app = setup_test_app();
  Recorder rec;
  std::vector<int> exits;
  auto r = run_setup(app, {"korvel-desktop", "--korvel-action", "quit"}, {rec.step("a"), rec.step("b")},
                     [&](int code) { exits.push_back(code); });
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(rec.ran.empty());
}

TEST(SetupSequence, StepsRunOnceInOrderAndTheFirstFailureEndsIt) {
  auto app = setup_test_app();
  Recorder rec;
  std::vector<int> exits;
  auto exit_now = [&](int code) { exits.push_back(code); };

  // Not the quit action: the whole sequence runs.
  auto ok = run_setup(app, {"korvel-desktop", "--korvel-action", "nope"}, {rec.step("a"), rec.step("b"), rec.step("c")},
                      exit_now);
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"a", "b", "c"}));

  rec.ran.clear();
  auto failed = run_setup(app, {"korvel-desktop"},
                          {rec.step("a"), rec.step("tray", std::unexpected("no tray icon")), rec.step("c")}, exit_now);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no tray icon");
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"a", "tray"}));
  EXPECT_TRUE(exits.empty());
}

TEST(SetupSequence, ALoggedFailureLetsTheSequenceGoOn) {
  std::vector<std::string> logged;
  base::log::set_sink([&](const base::log::Record& r) {
    logged.push_back(fmt::format("{} {} {}", base::log::level_name(r.level), r.target, r.message));
  });
  auto app = setup_test_app();
  Recorder rec;
  auto presence = continue_on_failure("taskbar presence", "taskbar presence: ", [&](shell::App&) -> StepResult {
    rec.ran.emplace_back("taskbar presence");
    return std::unexpected("icon unavailable");
  });
  auto r = run_setup(app, {"korvel-desktop"}, {presence, rec.step("jump list")}, [](int) {});
  base::log::set_sink({});
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"taskbar presence", "jump list"}));
  EXPECT_EQ(logged, std::vector<std::string>{"ERROR app_lib taskbar presence: icon unavailable"});
}

// The shell stops the program with the sequence's error; the ready event only comes after it.
TEST(SetupSequence, TheShellReportsAFailedSetup) {
  auto app = setup_test_app();
  Recorder rec;
  std::vector<SetupStep> steps = {rec.step("a"), rec.step("tray", std::unexpected("no tray icon"))};
  app.set_setup([&](shell::App& a) { return run_setup(a, {"korvel-desktop"}, steps, [](int) {}); });
  bool ready = false;
  auto code = app.run([&](shell::App&, shell::RunEvent& e) { ready |= e.kind == shell::RunEvent::Kind::Ready; });
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), "Failed to setup app: no tray icon");
  EXPECT_FALSE(ready);
}

TEST(SetupSequence, TheTableFollowsTheFixedOrder) {
  std::ptrdiff_t last = -1;
  for (const auto& step : setup_steps()) {
    const auto at = std::find(kSetupStepOrder.begin(), kSetupStepOrder.end(), step.name) - kSetupStepOrder.begin();
    ASSERT_LT(at, std::ssize(kSetupStepOrder)) << step.name;
    EXPECT_GT(at, last) << step.name;
    last = at;
  }
}

shell::Display startup_display(std::uint32_t id, double x, bool primary) {
  shell::Display d;
  d.id = id;
  d.bounds = {x, 0, 1920, 1080};
  d.work_area = {x, 0, 1920, 1040};
  d.primary = primary;
  return d;
}

// The overlays step builds one overlay per display and again when the displays change; a plain
// later launch then opens the tray panel on the primary display's overlay.
TEST(SetupSteps, OverlaysFollowTheDisplays) {
  auto app = setup_test_app();
  Registrar registrar(app);
  register_shared_state(registrar, {});
  app.set_displays({startup_display(3, 0, true)});
  build_overlays_and_watch(app, false);
  EXPECT_EQ(app.window_labels(), std::vector<std::string>{"display-3"});
  app.set_displays({startup_display(3, 0, true), startup_display(4, 1920, false)});
  app_lib::windows_overlay::TopologyWatcher watcher;
  EXPECT_FALSE(watcher.tick(app));  // a new topology must hold for one more tick
  EXPECT_TRUE(watcher.tick(app));
  EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"display-3", "display-4"}));

  on_second_instance(app, {"korvel-desktop"}, "/");
  std::vector<std::string> panels;
  for (const auto& e : app.page_events("display-3"))
    if (e.name == "tray-panel-open") panels.push_back(e.payload);
  EXPECT_EQ(panels, std::vector<std::string>{R"({"displayId":3,"x":1720.0,"y":1000.0,"width":40.0,"height":40.0})"});
}

TEST(ThreadChannel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  auto channel = make_thread_channel<int>();
  std::promise<std::vector<int>> got;
  std::thread reader([&, rx = std::move(channel.receiver)]() mutable {
    std::vector<int> values;
    while (auto v = rx.receive()) values.push_back(*v);
    got.set_value(values);
  });
  {
    ThreadSender<int> other = channel.sender;
    EXPECT_TRUE(other.send(1));
    EXPECT_TRUE(channel.sender.send(2));
  }
  { auto dropped = std::move(channel); }
  EXPECT_EQ(got.get_future().get(), (std::vector<int>{1, 2}));
  reader.join();
}

TEST(ThreadChannel, SendingFailsOnceTheReceiverIsGone) {
  auto channel = make_thread_channel<int>();
  { auto rx = std::move(channel.receiver); }
  EXPECT_FALSE(channel.sender.send(1));
}

// The forwarder starts once: its messages become "screen-recording" events of the first
// application; a second start with another application changes nothing.
TEST(OnceWorkers, ScreenRecordingForwarderStartsOnce) {
  auto app = setup_test_app();
  auto other = setup_test_app();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> first_got, other_got;
  app.listen("screen-recording", [&](const shell::Event& e) {
    std::lock_guard lock(m);
    first_got.push_back(e.payload);
    cv.notify_all();
  });
  other.listen("screen-recording", [&](const shell::Event& e) {
    std::lock_guard lock(m);
    other_got.push_back(e.payload);
    cv.notify_all();
  });

  EXPECT_EQ(screen_recording_sender(), nullptr);
  EXPECT_TRUE(spawn_screen_recording_forwarder(app));
  ASSERT_NE(screen_recording_sender(), nullptr);
  const auto* sender = screen_recording_sender();
  EXPECT_FALSE(spawn_screen_recording_forwarder(other));
  EXPECT_EQ(screen_recording_sender(), sender);

  nlohmann::ordered_json progress = {{"state", "recording"}, {"elapsedMs", 1200}};
  ASSERT_TRUE(sender->send(progress));
  ASSERT_TRUE(sender->send(nlohmann::ordered_json{{"state", "finished"}}));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return first_got.size() == 2; }));
  EXPECT_EQ(first_got, (std::vector<std::string>{R"({"state":"recording","elapsedMs":1200})", R"({"state":"finished"})"}));
  EXPECT_TRUE(other_got.empty());
}

TEST(OnceWorkers, ChannelWorkerAndCursorTrackerStartOnce) {
  OnceChannelWorker<std::string> worker;
  // Shared with the detached threads, which may still be returning when the test ends.
  auto first = std::make_shared<std::promise<std::string>>();
  auto bodies = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(worker.sender(), nullptr);
  EXPECT_TRUE(worker.start([first, bodies](ThreadReceiver<std::string> rx) {
    ++*bodies;
    first->set_value(rx.receive().value_or("<end>"));
  }));
  EXPECT_FALSE(worker.start([bodies](ThreadReceiver<std::string>) { ++*bodies; }));
  ASSERT_NE(worker.sender(), nullptr);
  EXPECT_TRUE(worker.sender()->send("stroke"));
  EXPECT_EQ(first->get_future().get(), "stroke");
  EXPECT_EQ(bodies->load(), 1);

  auto app = setup_test_app();
  auto ran = std::make_shared<std::promise<void>>();
  auto trackers = std::make_shared<std::atomic<int>>(0);
  EXPECT_TRUE(spawn_cursor_tracker(app, [ran, trackers](shell::App) {
    ++*trackers;
    ran->set_value();
  }));
  EXPECT_FALSE(spawn_cursor_tracker(app, [trackers](shell::App) { ++*trackers; }));
  ran->get_future().wait();
  EXPECT_EQ(trackers->load(), 1);
}

}  // namespace
