// The browser lane against scripted extensions on the manual clock: one task at a time, the host
// settled by the pin, consent, the result's label and the agent's tab ids.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app_lib/companion_core/korvel_browser/extension_reload.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/lane.hpp"
#include "app_lib/companion_core/korvel_browser/pinning.hpp"
#include "app_lib/companion_core/korvel_browser/session_tab.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "peers/wait.hpp"
#include "fake_extension.hpp"
#include "sim_browser.hpp"

namespace korvel_browser_lane_test {

using namespace std::chrono_literals;
using korvel_browser_fakes::chrome_peer;
using korvel_browser_fakes::FakeExtension;
using korvel_browser_fakes::SimBrowser;
namespace kb = app_lib::companion_core::korvel_browser;
using nlohmann::json;

// An operation that waits until the test lets it end.
class HeldOperations final : public kb::OperationRunner {
 public:
  explicit HeldOperations(base::async::Clock& clock) : clock_(clock) {}
  boost::asio::awaitable<kb::TaskResult> run_in_session_tab(std::string, json, std::shared_ptr<kb::OperationContext>,
                                                            std::optional<kb::TabTarget>, bool) override {
    co_await clock_.sleep_for(25s);
    co_return json{{"held", true}};
  }

 private:
  base::async::Clock& clock_;
};

class Lane : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  std::shared_ptr<kb::hub::BrowserHub> hub = std::make_shared<kb::hub::BrowserHub>(loop.clock());
  kb::lane::TaskLane lane{hub, std::make_shared<kb::lane::ExtensionOperations>(hub)};

  void SetUp() override {
    kb::pinning::clear_pins();
    kb::tab_ids::clear_tab_ids();
    kb::tab_notices::clear_tab_notices();
    kb::pinning::PinningServices s;
    s.hub = hub;
    s.clock = &loop.clock();
    kb::pinning::set_services(s);
  }
  void TearDown() override { kb::pinning::set_services(kb::pinning::PinningServices{.hub = kb::hub::BrowserHub::instance()}); }
  std::unique_ptr<FakeExtension> extension(kb::hub::HostPeer peer = chrome_peer(), json hello = json::object()) {
    auto fake = std::make_unique<FakeExtension>(hub, loop.executor(), std::move(peer));
    fake->connect();
    fake->say_hello(hello);
    loop.drain();
    return fake;
  }
  kb::TaskResult run(kb::BrowserLane& l, kb::BrowserTask task) {
    kb::TaskMarks marks;
    return loop.run(l.run_browser_task(std::move(task), marks));
  }
  static kb::BrowserTask task(std::string action, json params = json::object(), std::optional<std::string> viewer = "v") {
    return kb::BrowserTask{{}, std::move(action), std::move(params), std::nullopt, std::move(viewer)};
  }
};

TEST_F(Lane, AnOperationReachesTheExtensionAndItsTabGetsTheAgentsIds) {
  auto ext = extension();
  SimBrowser browser(*ext);
  browser.titles["https://example.com/"] = "Example";
  auto result = run(lane, task("open", {{"url", "https://example.com/"}}));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ((*result)["browser"], "Google Chrome");
  EXPECT_EQ((*result)["title"], "Example");
  EXPECT_TRUE((*result)["window_id"].get<std::string>().starts_with("browser:"));
  EXPECT_FALSE(result->contains("tab_id"));
  const auto sent = ext->requests_of("navigate").at(0)["params"];
  EXPECT_EQ(sent["url"], "https://example.com/");
  EXPECT_TRUE(sent.contains("deadline_ms"));
  // The next operation of the same viewer works in that tab.
  ASSERT_TRUE(run(lane, task("read")));
  EXPECT_EQ(ext->requests_of("text").at(0)["params"]["tab_id"], browser.tabs.at(0).id);
}

TEST_F(Lane, WithoutABrowserOrConsentNothingRuns) {
  auto none = run(lane, task("read"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, kb::lane::kNoBrowser);
  EXPECT_EQ(none.error().kind, kb::TaskError::Kind::unreachable);

  auto korvel = task("tabs");
  korvel.target.kind = kb::TaskTarget::Kind::korvel_browser;
  EXPECT_EQ(*run(lane, korvel), (json{{"note", kb::lane::kKorvelNotOpen}, {"tabs", json::array()}}));

  auto ext = extension(chrome_peer(), {{"consent_given", false}});
  kb::TaskMarks marks;
  auto refused = loop.spawn(lane.run_browser_task(task("read"), marks));
  loop.advance(2s);  // the hello refresh goes unanswered
  ASSERT_TRUE(refused.done());
  EXPECT_TRUE(refused.get().error().text.starts_with(
      "consent_required: the user has not agreed yet to let Korvel work in Google Chrome."));
  EXPECT_EQ(ext->requests_of("welcome").size(), 1u);
}

TEST_F(Lane, ATabListedBeforeTheBrowserRestartedIsRefused) {
  auto ext = extension(chrome_peer(500));
  auto t = task("read");
  t.target = {kb::TaskTarget::Kind::host, {}, kb::HostKey(ext->host_id())};
  t.tab = kb::TabTarget{kb::HostKey(ext->host_id()), 499, 3, "", "", false};
  auto r = run(lane, t);
  EXPECT_EQ(r.error().text, kb::lane::kRestarted);
}

TEST_F(Lane, ASecondTaskGivesUpAfterTwentySeconds) {
  auto ext = extension();
  kb::lane::TaskLane held(hub, std::make_shared<HeldOperations>(loop.clock()));
  kb::TaskMarks first_marks, second_marks;
  auto first = loop.spawn(held.run_browser_task(task("read"), first_marks));
  auto second = loop.spawn(held.run_browser_task(task("read", json::object(), "w"), second_marks));
  loop.advance(20s);
  ASSERT_TRUE(second.done());
  EXPECT_EQ(second.get().error().text, kb::lane::kBusy);
  EXPECT_FALSE(second_marks.waited);
  loop.advance(5s);
  ASSERT_TRUE(first.done());
  EXPECT_TRUE(first.get());
}

TEST_F(Lane, LabelsTellProfilesAndTheKorvelBrowserApart) {
  auto a = extension(chrome_peer(100), {{"profile_id", "1a2b3c4d5e"}});
  auto routes = hub->list_hosts();
  EXPECT_EQ(kb::lane::browser_label(*hub, routes.at(0)), "Google Chrome");
  auto b = extension(chrome_peer(200), {{"profile_id", "ffff"}});
  auto first = *hub->host_info(kb::hub::HostSelector::Profile("1a2b3c4d5e"));
  EXPECT_EQ(kb::lane::browser_label(*hub, first), "Google Chrome (profile 1a2b3c4d)");
  first.korvel_profile = true;
  EXPECT_EQ(kb::lane::browser_label(*hub, first), "Google Chrome (Korvel browser)");
}

}  // namespace korvel_browser_lane_test

namespace korvel_browser_lane_test {

// Runs the operation from a list of answers, one per run, and keeps each run's context.
class ScriptedOperations final : public kb::OperationRunner {
 public:
  std::vector<kb::TaskResult> answers;
  std::vector<std::shared_ptr<kb::OperationContext>> contexts;
  bool touch_tabs = false;
  boost::asio::awaitable<kb::TaskResult> run_in_session_tab(std::string, json,
                                                            std::shared_ptr<kb::OperationContext> context,
                                                            std::optional<kb::TabTarget>, bool) override {
    contexts.push_back(context);
    if (touch_tabs) context->tabs_touched = true;
    kb::TaskResult r = answers.at(contexts.size() - 1);
    co_return r;
  }
};

kb::TaskResult update_waiting() {
  return std::unexpected(kb::TaskError{kb::TaskError::Kind::final,
                                       "the Korvel browser's extension has an update waiting to be applied"});
}

class LaneUpdates : public Lane {
 protected:
  std::shared_ptr<ScriptedOperations> ops = std::make_shared<ScriptedOperations>();
  kb::lane::TaskLane scripted{hub, ops};

  // The task runs until it waits for the reloaded extension; the successor connects 3 s later.
  kb::TaskResult run_with_successor(kb::BrowserTask t, std::unique_ptr<FakeExtension>& successor,
                                    json successor_hello = {{"profile_id", "p1"}, {"protocol", 12}}) {
    kb::TaskMarks marks;
    auto running = loop.spawn(scripted.run_browser_task(std::move(t), marks));
    loop.advance(3s);
    successor = std::make_unique<FakeExtension>(hub, loop.executor(), chrome_peer(300));
    successor->connect();
    successor->say_hello(successor_hello);
    loop.drain();
    loop.advance(10s);
    EXPECT_TRUE(running.done());
    return running.get();
  }
};

TEST_F(LaneUpdates, AnUpdateRefusalRunsTheOperationOnceMoreInTheReloadedExtensionWithWhatIsLeftOfTheBudget) {
  auto old = extension(chrome_peer(200), {{"profile_id", "p1"}});
  ops->answers = {update_waiting(), json{{"done", true}}};
  std::unique_ptr<FakeExtension> next;
  auto result = run_with_successor(task("act"), next);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ((*result)["done"], true);
  EXPECT_EQ(old->requests_of("reload").size(), 1u);
  ASSERT_EQ(ops->contexts.size(), 2u);
  EXPECT_EQ(ops->contexts[1]->host_id, next->host_id());
  EXPECT_EQ(ops->contexts[1]->deadline - ops->contexts[1]->start, 117s);
}

TEST_F(LaneUpdates, AnUpdateAfterPartOfTheOperationRanOrASecondRefusalEndsTheTask) {
  auto old = extension(chrome_peer(200), {{"profile_id", "p1"}});
  ops->answers = {update_waiting(), json{{"done", true}}};
  ops->touch_tabs = true;
  std::unique_ptr<FakeExtension> next;
  auto partway = run_with_successor(task("act"), next);
  EXPECT_EQ(partway.error().text, kb::lane::kPartway);
  EXPECT_EQ(old->requests_of("reload").size(), 1u);  // asked to reload all the same
  EXPECT_EQ(ops->contexts.size(), 1u);

  next.reset();
  old.reset();
  auto fresh = std::make_shared<ScriptedOperations>();
  scripted.set_runner(fresh);
  auto again = extension(chrome_peer(400), {{"profile_id", "p2"}});
  fresh->answers = {update_waiting(), update_waiting(), json{{"third", true}}};
  auto second = run_with_successor(task("read", json::object(), "w"), next, {{"profile_id", "p2"}, {"protocol", 12}});
  EXPECT_EQ(second.error().text, kb::lane::kOutdated);
  EXPECT_EQ(fresh->contexts.size(), 2u);
}

TEST_F(LaneUpdates, AnOutdatedExtensionIsAskedOnceToReloadAndTheTaskMovesToItsSuccessor) {
  auto old = extension(chrome_peer(200), {{"profile_id", "p1"}, {"protocol", 9}});
  ops->answers = {json{{"ran", 1}}, json{{"ran", 2}}};
  std::unique_ptr<FakeExtension> next;
  auto result = run_with_successor(task("read", json::object(), "agent-task"), next);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(ops->contexts.at(0)->host_id, next->host_id());
  EXPECT_EQ(kb::pinning::pin_of("agent-task")->host, kb::HostKey(std::string("p1")));

  // A second task on an outdated host already asked fails at once.
  auto old_host = *hub->host_info(kb::hub::HostSelector::Host(old->host_id()));
  auto again = loop.run(kb::extension_reload::ensure_current_extension(hub, old_host, std::nullopt));
  EXPECT_EQ(again.error(), kb::extension_reload::kUpdateMessage);
  EXPECT_EQ(old->requests_of("reload").size(), 1u);
}

// The Korvel browser, started for a task by a stand-in that connects its extension (or not).
class KorvelLaunch : public Lane {
 protected:
  std::atomic<int> starts{0};
  std::function<void()> on_start;
  std::unique_ptr<FakeExtension> korvel;
  std::atomic<bool> typing{false};

  kb::lane::LaneServices services() {
    kb::lane::LaneServices s;
    s.korvel_profile_ready = [] { return true; };
    s.data_folder = [] { return std::filesystem::path("/tmp/korvel-browser-test"); };
    s.open_for_agent = [this](const std::filesystem::path&) -> std::expected<std::string, std::string> {
      ++starts;
      return "Chromium";
    };
    s.input_seen_within = [this](std::chrono::milliseconds) { return typing.load(); };
    return s;
  }
  std::shared_ptr<ScriptedOperations> ops = std::make_shared<ScriptedOperations>();
  kb::lane::TaskLane korvel_lane{hub, ops, services()};

  kb::BrowserTask korvel_task(std::string action = "read") {
    auto t = task(std::move(action));
    t.target.kind = kb::TaskTarget::Kind::korvel_browser;
    return t;
  }
  // Drives the loop until the `n`th blocking start has run and the task waits its 12 s for the
  // browser's host.
  void until_started(int n = 1) {
    if (!loop.pump_until([&] { return starts.load() >= n && loop.clock().next_deadline() == loop.clock().now() + 12s; },
                         peers::kWaitTimeout))
      throw peers::WaitTimeout("the Korvel browser's start " + std::to_string(n) + " and its wait for the host");
  }
  // Drives the loop until the task sleeps out 200 ms of the user's typing.
  void until_waiting_for_a_pause() {
    if (!loop.pump_until([&] { return loop.clock().next_deadline() == loop.clock().now() + 200ms; }, peers::kWaitTimeout))
      throw peers::WaitTimeout("the start's wait for the user to pause");
  }
};

TEST_F(KorvelLaunch, ATaskStartsTheKorvelBrowserAndRunsOnceItsExtensionSaysHello) {
  ops->answers = {json{{"ok", true}}};
  kb::TaskMarks marks;
  auto running = loop.spawn(korvel_lane.run_browser_task(korvel_task(), marks));
  until_started();
  korvel = std::make_unique<FakeExtension>(hub, loop.executor(), chrome_peer(700, true));
  korvel->connect();
  korvel->say_hello({{"profile_id", "k"}});
  loop.drain();
  loop.advance(1s);
  ASSERT_TRUE(running.done());
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ((*result)["browser"], "Google Chrome (Korvel browser)");
  EXPECT_EQ(starts.load(), 1);
}

TEST_F(KorvelLaunch, NoExtensionOrNoHelloAfterTheStartIsToldApart) {
  kb::TaskMarks marks;
  auto nothing = loop.spawn(korvel_lane.run_browser_task(korvel_task(), marks));
  until_started();
  loop.advance(12s);
  ASSERT_TRUE(nothing.done());
  EXPECT_EQ(nothing.get().error().text, kb::lane::kNotStartedNoHost);

  auto silent = loop.spawn(korvel_lane.run_browser_task(korvel_task(), marks));
  until_started(2);
  korvel = std::make_unique<FakeExtension>(hub, loop.executor(), chrome_peer(700, true));
  korvel->connect();  // registered, never says hello
  loop.drain();
  loop.advance(7s);
  EXPECT_FALSE(silent.done());
  loop.advance(1s);
  ASSERT_TRUE(silent.done());
  EXPECT_EQ(silent.get().error().text, kb::lane::kNotStartedNoHello);
}

TEST_F(KorvelLaunch, TheStartWaitsForTheUserToPauseButNotLongerThanTenSeconds) {
  typing = true;
  kb::TaskMarks marks;
  auto running = loop.spawn(korvel_lane.run_browser_task(korvel_task("tabs"), marks));
  ASSERT_TRUE(running.done());  // a tab list does not start it
  EXPECT_EQ((*running.get())["note"], kb::lane::kKorvelNotOpen);

  auto started = loop.spawn(korvel_lane.run_browser_task(korvel_task(), marks));
  until_waiting_for_a_pause();  // past the blocking set-up check
  loop.advance(9800ms);
  until_waiting_for_a_pause();
  EXPECT_EQ(starts.load(), 0);
  loop.advance(200ms);
  until_started();
  EXPECT_EQ(starts.load(), 1);
  loop.advance(12s);
  ASSERT_TRUE(started.done());
}

}  // namespace korvel_browser_lane_test

namespace korvel_browser_lane_test {

// The lane with the browser operations' session tab in front of the bridge's dispatch, as the
// program installs it.
TEST_F(Lane, TheSessionTabRunnerDispatchesTheBridgesOperations) {
  auto ext = extension();
  SimBrowser browser(*ext);
  browser.titles["https://example.com/"] = "Example";
  kb::lane::TaskLane installed{
      hub, std::make_shared<kb::session_tab::SessionTabRunner>(
               hub, [](std::string action, std::shared_ptr<kb::OperationContext> context, json params) {
                 return kb::run_browser_operation(std::move(action), std::move(context), std::move(params));
               })};
  auto opened = run(installed, task("open", {{"url", "https://example.com/"}}));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ((*opened)["title"], "Example");
  auto placed = run(installed, task("window", {{"half", "left"}}));
  ASSERT_TRUE(placed) << placed.error().text;
  EXPECT_EQ((*placed)["half"], "left");
  EXPECT_EQ(ext->requests_of("window").at(0)["params"]["tab_id"], browser.tabs.at(0).id);
}

}  // namespace korvel_browser_lane_test

namespace korvel_browser_lane_test {

// Counts how many operations run at once; each holds the lane a little while on the real clock.
class CountingOperations final : public kb::OperationRunner {
 public:
  std::atomic<int> running{0}, most{0}, done{0};
  boost::asio::awaitable<kb::TaskResult> run_in_session_tab(std::string, json, std::shared_ptr<kb::OperationContext>,
                                                            std::optional<kb::TabTarget>, bool) override {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    co_await base::async::real_clock().sleep_for(5ms);
    --running;
    ++done;
    co_return json{{"ok", true}};
  }
};

TEST(LaneThreads, TasksFromManyWorkersRunOneAtATime) {
  base::async::Runtime runtime(base::async::Runtime::Options{4, 1, 0});
  auto hub = std::make_shared<kb::hub::BrowserHub>();
  kb::pinning::clear_pins();
  kb::pinning::PinningServices s;
  s.hub = hub;
  kb::pinning::set_services(s);
  FakeExtension ext(hub, runtime.executor());
  ext.connect();
  ext.say_hello();
  auto counting = std::make_shared<CountingOperations>();
  kb::lane::TaskLane lane(hub, counting);
  constexpr int kTasks = 12;
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kTasks; ++i) {
    callers.emplace_back([&, i] {
      kb::TaskMarks marks;
      auto t = kb::BrowserTask{{}, "read", json::object(), std::nullopt, "viewer-" + std::to_string(i)};
      if (runtime.block_on(lane.run_browser_task(std::move(t), marks))) ++ok;
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok.load(), kTasks);
  EXPECT_EQ(counting->most.load(), 1);
  kb::pinning::set_services(kb::pinning::PinningServices{.hub = kb::hub::BrowserHub::instance()});
}

}  // namespace korvel_browser_lane_test
