// The hit test of a rendered step aimed at a point, on a simulated desktop and accessibility tree:
// the window under the point against the step's expected window (its dialogs included), the
// element under it against the step's expected element, the element read's time limit on the
// manual clock, and which acknowledgements ask for a hit test at which point.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/companion_core/presentation_delivery/interactions.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "platform/desktop/simulated_tree.hpp"
#include "point_reading.hpp"
#include "sim_desktop.hpp"

namespace point_target_test {

using namespace app_lib::companion_core;
using namespace std::chrono_literals;
namespace pd = platform::desktop;
namespace delivery = presentation_delivery;
using desktop_element_at_point::kControlChanged;
using desktop_element_at_point::kWindowChanged;
using desktop_element_at_point::Point;
using nlohmann::json;

using point_reading::element;
using point_reading::until;

using Expected = std::optional<std::pair<std::int32_t, std::uint32_t>>;
using Outcome = std::expected<delivery::VisibleTarget, std::string>;

struct PointTarget : ::testing::Test {
  base::async::ManualClock clock;  // outlives the runtime and whatever still sleeps on it
  std::shared_ptr<delivery::PresentationDeliveryRegistry> registry =
      std::make_shared<delivery::PresentationDeliveryRegistry>(&clock);
  desktop_test::SimDesktop s;
  std::shared_ptr<pd::SimulatedTree> tree = std::make_shared<pd::SimulatedTree>();
  pd::WindowHandle editor = 0, second = 0, dialog = 0, nested = 0, other = 0;
  delivery::PresentationAcknowledgement ack;
  base::async::Runtime runtime{base::async::Runtime::Options{1, 2, 0}};  // ended first: nothing runs on the rest

  void SetUp() override {
    s.process(100, "editor");
    s.process(200, "other");
    s.d.set_accessibility(tree);
    editor = s.window(100, "Editor", pd::Rect{0, 0, 800, 600});
    second = s.window(100, "Editor (second window)", pd::Rect{0, 700, 400, 900});
    dialog = s.window(100, "Save As", pd::Rect{100, 100, 300, 200}, [&](pd::WindowFacts& f) {
      f.owned = true;
      f.owner = editor;
    });
    nested = s.window(100, "Replace?", pd::Rect{120, 160, 200, 190}, [&](pd::WindowFacts& f) {
      f.owned = true;
      f.owner = dialog;
    });
    other = s.window(200, "Other", pd::Rect{900, 0, 1300, 600});
    const auto root = tree->add(element(50032, "Editor", {0, 0, 800, 600}));
    tree->set_window_root(editor, root);
    const auto pane = tree->add(element(50033, std::nullopt, {0, 0, 800, 600}), root);
    const auto button = tree->add(element(50000, "save file", {400, 10, 500, 40}), pane);
    tree->add(element(50020, "save file", {410, 15, 490, 35}), button);  // the button's caption
  }

  // One pending step s1 with the foreground action, as a presentation registers it.
  void pend(const std::string& action, std::optional<event_receiver::ExpectedElement> element = std::nullopt,
            Expected window = std::nullopt) {
    event_receiver::AcknowledgementPlan plan;
    plan.presentation_id = "p1";
    plan.steps.push_back(event_receiver::StepExpectation{.step_id = "s1",
                                                         .native_action = action,
                                                         .expected_element = element,
                                                         .display_id = 2,
                                                         .capture_fresh_for = std::nullopt,
                                                         .expected_native_target = window});
    auto entry = delivery::make_pending_delivery(plan, "ex", std::nullopt, 0, clock.now());
    ASSERT_TRUE(registry->insert_delivery(entry, plan));
  }
  void acknowledge(const std::string& action, json params) {
    ack = {};
    ack.presentation_id = "p1";
    ack.execution_id = "ex";
    ack.step_id = "s1";
    ack.display_id = 2;
    ack.interaction_action = action;
    ack.interaction_params = std::move(params);
  }
  std::future<Outcome> start(Point point) {
    return boost::asio::co_spawn(runtime.executor(),
                                 desktop_element_at_point::verify_point_target(s.sim, runtime, *registry, ack, point),
                                 boost::asio::use_future);
  }
  Outcome verify(Point point) { return start(point).get(); }
  Expected editor_window() const { return std::pair{100, static_cast<std::uint32_t>(editor)}; }
};

TEST_F(PointTarget, TheWindowUnderThePointMustBeTheExpectedOneOrItsDialog) {
  struct Case {
    const char* name;
    bool expects_editor;
    Point point;
    std::optional<std::pair<std::int64_t, std::uint64_t>> seen;  // none: refused with `refusal`
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"the expected window", true, {50, 50}, std::pair<std::int64_t, std::uint64_t>{100, editor}, ""},
      {"a dialog the expected window owns", true, {150, 150}, std::pair<std::int64_t, std::uint64_t>{100, editor}, ""},
      {"a dialog of that dialog", true, {150, 170}, std::pair<std::int64_t, std::uint64_t>{100, editor}, ""},
      {"another process's window", true, {1000, 100}, std::nullopt, std::string(kWindowChanged)},
      {"another window of the same process", true, {50, 800}, std::nullopt, std::string(kWindowChanged)},
      {"nothing expected: any other application's window", false, {1000, 100},
       std::pair<std::int64_t, std::uint64_t>{200, other}, ""},
      {"nothing expected: the dialog itself", false, {150, 150}, std::pair<std::int64_t, std::uint64_t>{100, dialog}, ""},
      {"no window at the point", false, {2000, 2000}, std::nullopt, "no window is under that point"},
  };
  for (const auto& c : cases) {
    registry->drain();
    pend("click_point", std::nullopt, c.expects_editor ? editor_window() : std::nullopt);
    acknowledge("click_point", {{"x", c.point.x}, {"y", c.point.y}});
    auto outcome = verify(c.point);
    if (c.seen) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_EQ(outcome->window, *c.seen) << c.name;
      EXPECT_EQ(outcome->hit_test_time, 0ns) << c.name;  // the manual clock stood still
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), c.refusal) << c.name;
    }
  }
  // A step that is gone, or one without a foreground action.
  registry->drain();
  EXPECT_EQ(verify({50, 50}).error(), "presentation acknowledgement is not pending");
}

// Before input: the captured window under the step's first point, or the reason it is not there.
TEST_F(PointTarget, BeforeInputTheStepsFirstPointMustStillBeOnTheCapturedWindow) {
  using Target = std::optional<std::pair<std::int64_t, std::uint64_t>>;
  const Target captured = std::pair<std::int64_t, std::uint64_t>{100, editor};
  struct Case {
    const char* name;
    std::string action;
    json params;
    Target expected;
    std::string refusal;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"on the captured window", "click_point", {{"x", 50}, {"y", 50}}, captured, ""},
      {"on its dialog", "hover_point", {{"x", 150}, {"y", 150}}, captured, ""},
      {"another application came in front", "click_point", {{"x", 1000}, {"y", 100}}, captured,
       std::string(kWindowChanged)},
      {"a drag judged by its first point", "drag_path",
       {{"path", json::array({{{"x", 1000}, {"y", 10}}, {{"x", 50}, {"y", 50}}})}}, captured, std::string(kWindowChanged)},
      {"nothing under the point", "scroll_at", {{"x", 2000}, {"y", 2000}}, captured, "no window is under that point"},
      {"an impossible process id", "click_point", {{"x", 50}, {"y", 50}},
       std::pair<std::int64_t, std::uint64_t>{-1, editor}, std::string(kWindowChanged)},
      {"nothing captured", "click_point", {{"x", 1000}, {"y", 100}}, std::nullopt, ""},
      {"a press has no point", "press_ui_element", {{"snapshot_id", "s"}, {"element_id", "e"}}, captured, ""},
      {"a point that is not a number", "click_point", {{"x", "50"}, {"y", 50}}, captured,
       "foreground interaction x must be a finite number"},
  };
  for (const auto& c : cases) {
    auto checked = desktop_element_at_point::visible_target_changed(*s.sim, c.action, c.params, c.expected);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.refusal) << c.name;
    }
  }
}

TEST_F(PointTarget, AnExpectedElementMustBeTheOneUnderThePointAfterNormalising) {
  struct Case {
    const char* name;
    std::optional<std::string> label, role;
    Point point;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"capitals and two spaces", "Save  File", "button", {450, 25}, true},
      {"the role's case and spaces", "save file", "  BUTTON ", {450, 25}, true},
      {"another label", "Open", "Button", {450, 25}, false},
      {"another role", "save file", "Edit", {450, 25}, false},
      {"only a role, and the element has a label", std::nullopt, "Button", {450, 25}, false},
      {"the bare pane: no label on either side", std::nullopt, "Pane", {50, 300}, true},
      {"the bare pane against a blank label", "   ", "pane", {50, 300}, true},
  };
  for (const auto& c : cases) {
    registry->drain();
    pend("click_point", event_receiver::ExpectedElement{c.label, c.role}, editor_window());
    acknowledge("click_point", {{"x", c.point.x}, {"y", c.point.y}});
    auto outcome = verify(c.point);
    if (c.accepted) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_EQ(outcome->window, (std::pair<std::int64_t, std::uint64_t>{100, editor})) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), kControlChanged) << c.name;
    }
  }
  // The element of another process than the expected window's is never read as the target: the
  // window test refuses first.
  registry->drain();
  pend("click_point", event_receiver::ExpectedElement{"save file", "Button"}, editor_window());
  acknowledge("click_point", {{"x", 1000}, {"y", 100}});
  EXPECT_EQ(verify({1000, 100}).error(), kWindowChanged);
}

TEST_F(PointTarget, AnElementReadThatTakesTwoSecondsIsRefusedAfterOneAndAHalf) {
  auto gate = point_reading::hold_first_call(*tree);
  pend("click_point", event_receiver::ExpectedElement{"save file", "Button"}, editor_window());
  acknowledge("click_point", {{"x", 450}, {"y", 25}});
  const auto began = clock.now();
  auto outcome = start({450, 25});
  ASSERT_TRUE(until([&] { return gate->held && clock.next_deadline() == began + 1500ms; }));
  clock.advance(1499ms);
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  auto refused = outcome.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kControlChanged);
  clock.advance(500ms);
  gate->open();  // the read ends alone at 2 s and its answer is dropped
}

TEST_F(PointTarget, OnlyActionsAimedAtAPointAskForAHitTestAndADragAtItsFirstPoint) {
  struct Case {
    const char* name;
    const char* action;
    json params;
    std::optional<Point> point;  // none: accepted without a hit test, or refused with `refusal`
    std::string refusal;
  };
  const json semantic = {{"snapshot_id", "s"}, {"element_id", "e"}};
  const std::vector<Case> cases = {
      {"press_key", "press_key", {{"keys", "Ctrl+S"}}, std::nullopt, ""},
      {"a paste into a semantic target", "paste_text_at_point", {{"text", "hi"}, {"semantic_target", semantic}},
       std::nullopt, ""},
      {"a paste into a window", "paste_text_at_point", {{"text", "hi"}, {"window_id", "100:1"}}, std::nullopt, ""},
      {"press_ui_element", "press_ui_element", semantic, std::nullopt, ""},
      {"press_app_command", "press_app_command", {{"command", "save"}}, std::nullopt, ""},
      {"a paste at a point", "paste_text_at_point", {{"text", "hi"}, {"x", 5}, {"y", 6}}, Point{5, 6}, ""},
      {"click_point", "click_point", {{"x", 7.5}, {"y", 8}}, Point{7.5, 8}, ""},
      {"a drag", "drag_path", {{"path", {{{"x", 150}, {"y", 150}}, {{"x", 1000}, {"y", 100}}}}}, Point{150, 150}, ""},
      {"a drag with a bad later point", "drag_path", {{"path", {{{"x", 1}, {"y", 1}}, {{"x", "2"}, {"y", 1}}}}},
       std::nullopt, "foreground interaction x must be a finite number"},
      {"a drag without a path", "drag_path", {{"points", json::array()}}, std::nullopt, "foreground drag path is required"},
      {"an empty drag path", "drag_path", {{"path", json::array()}}, std::nullopt, "foreground interaction target is missing"},
      {"a click without y", "click_point", {{"x", 1}}, std::nullopt, "foreground interaction y must be a finite number"},
  };
  for (const auto& c : cases) {
    registry->drain();
    pend(c.action, std::nullopt, editor_window());
    acknowledge(c.action, c.params);
    auto checked = delivery::interactions::check_target_interaction(*registry, ack, true);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(checked) << c.name << ": " << checked.error();
    EXPECT_EQ(checked->point, c.point) << c.name;
  }
  // The drag's first point lies on the editor's dialog, where the hit test takes it.
  registry->drain();
  pend("drag_path", std::nullopt, editor_window());
  acknowledge("drag_path", cases[7].params);
  auto checked = delivery::interactions::check_target_interaction(*registry, ack, true);
  ASSERT_TRUE(checked && checked->point);
  auto seen = verify(*checked->point);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen->window, (std::pair<std::int64_t, std::uint64_t>{100, editor}));
}

}  // namespace point_target_test
