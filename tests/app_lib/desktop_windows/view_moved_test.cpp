#include <gtest/gtest.h>

#include <future>

#include "app_lib/companion_core/desktop_view_moved.hpp"
#include "sim_desktop.hpp"

namespace {

using namespace app_lib::companion_core::desktop_view_moved;
using namespace std::chrono_literals;
using desktop_test::SimDesktop;

struct ViewMoved : ::testing::Test {
  SimDesktop s;
  platform::desktop::WindowHandle tab, other;
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> events;
  std::promise<void> ended;
  bool paused = false;

  void SetUp() override {
    s.process(9, "browser");
    s.process(10, "mail");
    other = s.window(10, "(3) Inbox");
    tab = s.window(9, "Search - Browser");
    s.d.set_foreground(tab);
  }
  WatchHooks hooks() {
    return WatchHooks{[this](const nlohmann::ordered_json& e) {
                        std::lock_guard lock(mutex);
                        events.push_back(e);
                      },
                      [this](std::string_view) { return paused; }, [this] { ended.set_value(); }};
  }
  // Runs one watched step: the watch starts, the step ends, the watcher runs to its end.
  void step(WatchTarget target) {
    auto future = ended.get_future();
    {
      auto watch = start_watch(s.sim, hooks(), "exec-1", std::move(target));
    }
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  }
};

TEST_F(ViewMoved, NavigationWithinTheWatchIsReportedOnce) {
  s.d.at(400ms, [this](auto& d) { d.update(tab, [](auto& f) { f.title = "Result - Browser"; }); });
  s.d.at(800ms, [this](auto& d) { d.update(tab, [](auto& f) { f.title = "Other - Browser"; }); });
  step(std::string("9:1"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["executionId"], "exec-1");
  EXPECT_TRUE(events[0]["displayId"].is_null());
  EXPECT_GT(events[0]["since"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(s.d.elapsed(), 400ms);
}

TEST_F(ViewMoved, CounterChangesAndEmptyTitlesAreNoChange) {
  s.d.set_foreground(other);
  s.d.at(300ms, [this](auto& d) { d.update(other, [](auto& f) { f.title = "(4) Inbox"; }); });
  s.d.at(700ms, [this](auto& d) { d.update(other, [](auto& f) { f.title = ""; }); });
  step(Foreground{});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(s.d.elapsed(), 3000ms);  // fifteen checks 200 ms apart
}

TEST_F(ViewMoved, OtherWindowsInFrontAreNotCompared) {
  s.d.at(100ms, [this](auto& d) { d.set_foreground(other); });
  s.d.at(300ms, [this](auto& d) { d.update(other, [](auto& f) { f.title = "Drafts"; }); });
  s.d.at(500ms, [this](auto& d) { d.update(tab, [](auto& f) { f.title = "Result - Browser"; }); });
  s.d.at(1500ms, [this](auto& d) { d.set_foreground(tab); });
  step(Foreground{});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(s.d.elapsed(), 1600ms);
}

TEST_F(ViewMoved, PausedCursorControlOrNothingToWatchEndsTheWatch) {
  paused = true;
  s.d.at(300ms, [this](auto& d) { d.update(tab, [](auto& f) { f.title = "Result"; }); });
  step(Foreground{});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(s.d.elapsed(), 200ms);

  ended = {};
  paused = false;
  step(std::string("77:1"));  // no such window: nothing is watched
  EXPECT_TRUE(events.empty());
  auto none = start_watch(s.sim, WatchHooks{}, "exec-1", std::monostate{});
  EXPECT_GT(none.since_ms(), 0u);
}

}  // namespace
