// element_at_point on a simulated desktop and accessibility tree: the element and its chain, the
// labels near a bare element, looking beneath this program's own windows, the window check, the
// display words of the point, and the action's time limits and window text.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "platform/desktop/simulated_tree.hpp"
#include "point_reading.hpp"
#include "sim_desktop.hpp"

namespace element_at_point_test {

using namespace app_lib::companion_core;
using namespace desktop_element_at_point;
namespace pd = platform::desktop;

using point_reading::element;

struct ElementAtPoint : ::testing::Test {
  desktop_test::SimDesktop s;
  std::shared_ptr<pd::SimulatedTree> tree = std::make_shared<pd::SimulatedTree>();
  pd::WindowHandle app = 0;
  std::uint64_t root = 0, pane = 0;
  void SetUp() override {
    s.process(100, "editor");
    s.d.set_accessibility(tree);
    app = s.window(100, "Editor", pd::Rect{0, 0, 800, 600});
    root = tree->add(element(50032, "Editor", {0, 0, 800, 600}));
    tree->set_window_root(app, root);
    pane = tree->add(element(50033, std::nullopt, {0, 0, 800, 600}), root);
  }
  std::expected<desktop_element_at_point_windows::PointReading, std::string> read(double x, double y, bool near = true) {
    return desktop_element_at_point_windows::element_at_point(s.d, x, y, false, 0, near);
  }
};

TEST_F(ElementAtPoint, AStaticTextInsideAButtonAnswersTheButton) {
  auto button = tree->add(element(50000, "Save", {10, 10, 110, 40}), pane);
  tree->add(element(50020, "Save", {20, 15, 60, 35}), button);
  auto answer = element_at_point_task(s.d, std::nullopt, 30, 20);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->target.name, "Save");
  EXPECT_EQ(answer->target.control_type, "Button");
  auto reading = read(30, 20);
  ASSERT_EQ(reading->chain.size(), 2u);
  EXPECT_TRUE(reading->chain[1].actionable);
  EXPECT_TRUE(reading->near.empty());
}

TEST_F(ElementAtPoint, AnUnlabelledEditIsEditableWithNoNearbyLabels) {
  auto edit = element(50004, std::nullopt, {10, 50, 300, 80});
  edit.value_pattern = true;
  tree->add(edit, pane);
  auto answer = element_at_point_task(s.d, std::nullopt, 20, 60);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->target.editable);
  EXPECT_TRUE(answer->near.empty());
  EXPECT_EQ(point_answer_json(*answer, {{"x", 20.0}, {"y", 60.0}}, std::nullopt, std::nullopt, std::nullopt).dump(),
            R"({"editable":true,"global_point":{"x":20.0,"y":60.0},"label":null,"role":"Edit"})");
}

// A text field reporting no settable value is read-only; only an unreadable answer falls back on
// the role.
TEST_F(ElementAtPoint, AReadOnlyEditIsNotEditableAndAnUnreadableOneGoesByItsRole) {
  auto read_only = element(50004, "Serial number", {10, 50, 300, 80});
  tree->add(read_only, pane);
  auto unknown = element(50004, "Notes", {10, 100, 300, 130});
  unknown.value_pattern.reset();
  tree->add(unknown, pane);
  auto first = element_at_point_task(s.d, std::nullopt, 20, 60);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->target.editable);
  auto second = element_at_point_task(s.d, std::nullopt, 20, 110);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->target.editable);
}

TEST_F(ElementAtPoint, ABareImageGathersItsAncestorsAndNeighboursAsNearbyLabels) {
  std::uint64_t parent = pane;
  for (const char* name : {"Outer", "Group A", "Group B", "Card"}) parent = tree->add(element(50026, name, {0, 0, 400, 400}), parent);
  tree->add(element(50020, "Before 2", {300, 0, 310, 10}), parent);
  tree->add(element(50020, "Card", {300, 20, 310, 30}), parent);  // a repeat of an ancestor's label
  tree->add(element(50006, std::nullopt, {100, 100, 200, 200}), parent);
  tree->add(element(50020, "After 1", {300, 40, 310, 50}), parent);
  tree->add(element(50020, "  ", {300, 60, 310, 70}), parent);
  tree->add(element(50020, "After 3", {300, 80, 310, 90}), parent);
  auto reading = read(150, 150);
  ASSERT_TRUE(reading) << reading.error();
  EXPECT_EQ(reading->chain.size(), 5u);
  EXPECT_EQ(reading->near, (std::vector<std::string>{"Card", "Group B", "Group A", "Outer", "Before 2", "After 1"}));
  auto without = read(150, 150, false);
  EXPECT_TRUE(without->near.empty());
}

TEST_F(ElementAtPoint, LabelsAreClippedToEightyCharacters) {
  EXPECT_EQ(desktop_element_at_point_chain::short_label(std::string(81, 'a')), std::string(80, 'a') + "\u2026");
  EXPECT_EQ(desktop_element_at_point_chain::short_label(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(desktop_element_at_point_chain::short_label(std::string(3, ' ')), std::nullopt);
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "\u00e9";
  EXPECT_EQ(*desktop_element_at_point_chain::short_label(wide), wide.substr(0, 160) + "\u2026");
}

TEST_F(ElementAtPoint, ThisProgramsOverlayIsLookedBeneathAndAloneIsRefused) {
  tree->add(element(50000, "Save", {10, 10, 110, 40}), pane);
  const auto own = static_cast<std::uint32_t>(getpid());
  s.d.set_process(own, {std::string("/opt/korvel/korvel-desktop"), std::string("korvel-desktop")});
  s.window(own, "overlay", pd::Rect{0, 0, 1920, 1080});
  auto answer = element_at_point_task(s.d, std::nullopt, 30, 20);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->target.name, "Save");
  EXPECT_EQ(element_at_point_task(s.d, std::nullopt, 1000, 900).error(), "the point is on a Korvel window");
  EXPECT_EQ(element_at_point_task(s.d, std::nullopt, NAN, 1).error(), "desktop point coordinates must be finite");
  EXPECT_EQ(element_at_point_task(s.d, std::nullopt, 1, INFINITY).error(), "desktop point coordinates must be finite");
}

TEST_F(ElementAtPoint, AWindowIdMustStillBeUnderThePoint) {
  tree->add(element(50000, "Save", {10, 10, 110, 40}), pane);
  s.process(200, "other");
  s.window(200, "Other", pd::Rect{500, 0, 900, 600});
  auto windows = app_lib::windows_desktop_windows::list_windows(s.d);
  std::string editor_id;
  for (auto& w : *windows) {
    if (w.pid == 100) editor_id = "100:" + std::to_string(w.window_number);
  }
  ASSERT_TRUE(element_at_point_task(s.d, editor_id, 30, 20));
  EXPECT_EQ(element_at_point_task(s.d, editor_id, 600, 20).error(),
            "element_at_point_window_mismatch: The app or window under the visible action changed; capture again and retry");
}

TEST(ElementAtPointDisplays, ThePointsDisplayAndItsScaledTarget) {
  std::vector<pd::Monitor> monitors = {pd::Monitor{7, "Display 1", true, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0},
                                       pd::Monitor{9, "Display 2", false, {1920, 0, 4800, 1620}, {1920, 0, 4800, 1620}, 1.5}};
  auto global = describe_global_point(monitors, 3420, 750);
  EXPECT_EQ(global.dump(), R"({"display_id":9,"x":3420.0,"y":750.0})");
  EXPECT_EQ(display_for_point(global, monitors)->dump(), R"({"display_id":9,"x":2280.0,"y":500.0})");
  auto outside = describe_global_point(monitors, -5, 10);
  EXPECT_FALSE(outside.contains("display_id"));
  EXPECT_EQ(display_for_point(outside, monitors), std::nullopt);
}

}  // namespace element_at_point_test

// The action as the executor runs it: the reading within 1.5 s, then for a named window whose
// element has no label, the text its pixels show under the point within 2.5 s. The runtime runs
// the action; the manual clock holds the limits.
namespace element_at_point_action_test {

using namespace app_lib::companion_core;
using namespace std::chrono_literals;
namespace pd = platform::desktop;
namespace deap = desktop_element_at_point;
using boost::asio::awaitable;

using point_reading::element;
using point_reading::until;

struct ElementAtPointAction : ::testing::Test {
  base::async::ManualClock clock;  // outlives the runtime and whatever still sleeps on it
  desktop_test::SimDesktop s;
  std::shared_ptr<pd::SimulatedTree> tree = std::make_shared<pd::SimulatedTree>();
  std::string window_id;
  std::atomic<int> asked{0};
  base::async::Runtime runtime{base::async::Runtime::Options{1, 2, 0}};  // ended first: nothing runs on the rest

  void SetUp() override {
    s.process(100, "viewer");
    s.d.set_accessibility(tree);
    s.d.set_monitors({pd::Monitor{7, "Display 1", true, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 2.0}});
    auto app = s.window(100, "Viewer", pd::Rect{0, 0, 800, 600});
    auto root = tree->add(element(50032, "Viewer", {0, 0, 800, 600}));
    tree->set_window_root(app, root);
    auto pane = tree->add(element(50033, std::nullopt, {0, 0, 800, 600}), root);
    tree->add(element(50006, std::nullopt, {100, 100, 300, 200}), pane);  // an unlabelled picture
    tree->add(element(50000, "Save", {400, 100, 500, 200}), pane);
    window_id = "100:" + std::to_string(app_lib::windows_desktop_windows::list_windows(s.d)->front().window_number);
  }

  // A source that answers `text` at once, after `delay` on the manual clock, or throws.
  deap::WindowTextSource source(std::optional<std::string> text, std::chrono::milliseconds delay = 0ms, bool fail = false) {
    return [this, text, delay, fail](std::string id, double x, double y) -> awaitable<std::optional<std::string>> {
      return answer(this, text, delay, fail, std::move(id), x, y);
    };
  }
  static awaitable<std::optional<std::string>> answer(ElementAtPointAction* self, std::optional<std::string> text,
                                                      std::chrono::milliseconds delay, bool fail, std::string id, double x,
                                                      double y) {
    ++self->asked;
    EXPECT_EQ(id, self->window_id);
    EXPECT_EQ(x, 150.0);
    EXPECT_EQ(y, 150.0);
    if (delay > 0ms) {
      auto sleeping = self->clock.sleep_for(delay);
      co_await std::move(sleeping);
    }
    if (fail) throw std::runtime_error("the capture broke");
    co_return text;
  }

  std::future<std::expected<nlohmann::json, std::string>> start(std::optional<std::string> id, double x, double y, deap::WindowTextSource text) {
    return boost::asio::co_spawn(
        runtime.executor(), deap::element_at_point_action(s.sim, std::move(id), x, y, clock, runtime, std::move(text)),
        boost::asio::use_future);
  }
};

TEST_F(ElementAtPointAction, AnUnlabelledElementOfANamedWindowTakesTheTextUnderThePoint) {
  struct Case {
    const char* name;
    std::optional<std::string> window;
    double x;
    deap::WindowTextSource text;
    std::optional<std::string> expected;
    int asked;
  };
  const std::string long_line(81, 'w');
  const std::vector<Case> cases = {
      {"found", window_id, 150, source("  Harbour lighthouse \n"), "Harbour lighthouse", 1},
      {"clipped", window_id, 150, source(long_line), std::string(80, 'w') + "\u2026", 1},
      {"none found", window_id, 150, source(std::nullopt), std::nullopt, 1},
      {"blank", window_id, 150, source(std::string("   ")), std::nullopt, 1},
      {"the source fails", window_id, 150, source("never", 0ms, true), std::nullopt, 1},
      {"no window id", std::nullopt, 150, source("unasked"), std::nullopt, 0},
      {"no source", window_id, 150, nullptr, std::nullopt, 0},
      {"a labelled button", window_id, 450, source("unasked"), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    asked = 0;
    auto answer = start(c.window, c.x, 150, c.text).get();
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->contains("text") ? std::optional((*answer)["text"].get<std::string>()) : std::nullopt, c.expected)
        << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
  auto answer = start(window_id, 150, 150, source("Harbour lighthouse")).get();
  EXPECT_EQ(answer->dump(),
            R"({"desktop_target":{"display_id":7,"x":75.0,"y":75.0},"global_point":{"display_id":7,"x":150.0,"y":150.0},)"
            R"("label":null,"near":["Viewer","Save"],"role":"Image","text":"Harbour lighthouse","window_id":")" +
                window_id + R"("})");
}

TEST_F(ElementAtPointAction, ASlowWindowTextIsGivenUpAfterTwoAndAHalfSeconds) {
  const auto began = clock.now();
  auto answer = start(window_id, 150, 150, source("Harbour lighthouse", 4000ms));
  // The source sleeps and the fallback waits for it.
  ASSERT_TRUE(until([&] { return clock.sleepers() == 2 && clock.next_deadline() == began + 2500ms; }));
  clock.advance(2499ms);
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  auto answered = answer.get();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_FALSE(answered->contains("text"));
  EXPECT_EQ((*answered)["role"], "Image");
  clock.advance(1500ms);  // the source ends alone; its text goes nowhere
  EXPECT_TRUE(until([&] { return clock.sleepers() == 0; }));
}

TEST_F(ElementAtPointAction, AReadingThatDoesNotEndInOneAndAHalfSecondsTimesOut) {
  // The first call of the reading waits for the test; the reading outlives the test's scope.
  auto gate = point_reading::hold_first_call(*tree);
  const auto began = clock.now();
  auto answer = start(window_id, 150, 150, source("unasked"));
  ASSERT_TRUE(until([&] { return gate->held && clock.next_deadline() == began + 1500ms; }));
  clock.advance(1499ms);
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  auto answered = answer.get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), "the accessibility read at the point timed out");
  EXPECT_EQ(asked, 0);
  gate->open();  // the reading ends alone and is dropped
}

}  // namespace element_at_point_action_test
