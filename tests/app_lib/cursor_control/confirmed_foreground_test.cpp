// Confirmed foreground actions on the manual clock: the user's confirmation of pointer actions
// (allowed and painted, declined, unanswered), requests of other actions, the rechecks, a stop
// while the action runs replacing its result, the semantic scroll with its pointer fallback, and
// aiming at an element's live centre.
#include <gtest/gtest.h>

#include <limits>

#include "app_lib/cursor_control/confirmed_foreground.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "base/async/test_loop.hpp"
#include "shell/app.hpp"

namespace {

namespace cc = app_lib::cursor_control;
using nlohmann::json;
using namespace std::chrono_literals;

class ConfirmedForeground : public ::testing::Test {
 protected:
  ConfirmedForeground() : app(command_test::test_context()) {
    for (const char* label : {"main", "display-1"}) {
      shell::WindowOptions o;
      o.label = label;
      EXPECT_TRUE(app.create_window(o));
    }
    state = std::make_shared<cc::CursorControlState>(loop.clock(), loop.executor());
  }

  cc::ForegroundServices services() {
    cc::ForegroundServices s;
    s.state = state;
    s.clock = &loop.clock();
    s.pointer_position = [] { return std::expected<cc::PointerPosition, std::string>(cc::PointerPosition{10, 20, 1}); };
    s.consent_granted = [] { return true; };
    s.execute = [this](std::string action, json params) -> boost::asio::awaitable<std::expected<json, std::string>> {
      executed.push_back({std::move(action), std::move(params)});
      if (during_action) during_action();
      co_return json{{"status", "ok"}};
    };
    return s;
  }
  cc::ForegroundRun run_of(std::string action, json params) {
    return cc::ForegroundRun{app, "exec-a", std::nullopt, std::move(action), std::move(params), 1, flag, std::nullopt};
  }
  std::string pending_request() const {
    auto current = state->current();
    return current ? current->request_id : "";
  }

  base::async::TestLoop loop;
  shell::App app;
  std::shared_ptr<cc::CursorControlState> state;
  cc::CancelFlag flag = cc::new_cancel_flag();
  // A scroll_at step aimed at a snapshot element.
  static json element_scroll(json direction = "down") {
    return {{"semantic_target", {{"snapshot_id", "snap"}, {"element_id", "e1"}, {"window_id", "40:1"}}},
            {"direction", std::move(direction)}, {"amount", "page"}, {"delta_y", -120}};
  }
  // Services whose semantic scroll answers `answer` (after `during_scroll`) and whose element
  // stands at `rect`.
  cc::ForegroundServices element_services(std::expected<std::optional<json>, std::string> answer,
                                          std::array<double, 4> rect = {100, 200, 60, 20}) {
    auto s = services();
    s.semantic_scroll = [this, answer](json params) -> boost::asio::awaitable<std::expected<std::optional<json>, std::string>> {
      scrolled.push_back(std::move(params));
      if (during_scroll) during_scroll();
      co_return answer;
    };
    s.live_rect = [this, rect](json target) -> boost::asio::awaitable<std::expected<std::array<double, 4>, std::string>> {
      aimed_at.push_back(std::move(target));
      co_return rect;
    };
    return s;
  }
  // Allows the pending pointer request and reports it painted.
  void allow_pending() {
    const std::string id = pending_request();
    ASSERT_TRUE(state->overlay_respond(id, 1, true, false, cc::PointerPosition{10, 20, 1}));
    ASSERT_TRUE(state->overlay_ready(id, 1));
  }

  std::vector<std::pair<std::string, json>> executed;
  std::vector<json> scrolled, aimed_at;
  std::function<void()> during_action, during_scroll;
};

TEST_F(ConfirmedForeground, APointerActionRunsOnceTheUserAllowedAndTheOverlayPainted) {
  auto task = loop.spawn(cc::confirm_and_run_foreground_action(run_of("click_point", {{"x", 5}, {"y", 6}}), services()));
  ASSERT_FALSE(task.done());
  const std::string id = pending_request();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(state->current()->phase, cc::Phase::confirm);
  loop.advance(1500ms);
  ASSERT_TRUE(state->overlay_respond(id, 1, true, false, cc::PointerPosition{10, 20, 1}));
  loop.advance(100ms);
  EXPECT_FALSE(task.done());  // allowed, not painted yet
  ASSERT_TRUE(state->overlay_ready(id, 1));
  loop.advance(25ms);
  ASSERT_TRUE(task.done());
  auto outcome = task.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->pointer_consent_wait_ms, 1625u);
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].second["x"], 5);
  // The allowed request stays the execution's: the next pointer action runs without asking.
  auto again = loop.spawn(cc::confirm_and_run_foreground_action(run_of("hover_point", {{"x", 1}, {"y", 1}}), services()));
  loop.advance(25ms);
  ASSERT_TRUE(again.done());
  EXPECT_TRUE(again.get());
}

TEST_F(ConfirmedForeground, DeclinedCancelledAndUnansweredConfirmationsSendNoInput) {
  auto declined = loop.spawn(cc::confirm_and_run_foreground_action(run_of("click_point", json::object()), services()));
  ASSERT_TRUE(state->overlay_respond(pending_request(), 1, false, false, std::nullopt));
  loop.advance(25ms);
  ASSERT_TRUE(declined.done());
  auto d = declined.get();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error() == "Cursor control was cancelled before input" || d.error() == "Cursor control was declined or stopped")
      << d.error();
  state->reset();

  flag = cc::new_cancel_flag();
  auto unanswered = loop.spawn(cc::confirm_and_run_foreground_action(run_of("scroll_at", json::object()), services()));
  loop.advance(119s);
  EXPECT_FALSE(unanswered.done());
  loop.advance(1s);
  ASSERT_TRUE(unanswered.done());
  EXPECT_EQ(unanswered.get().error(), "Cursor confirmation timed out; no cursor input was performed");
  EXPECT_FALSE(state->current());  // the request ended without pausing the execution
  EXPECT_TRUE(state->check_execution_not_paused("exec-a"));
  EXPECT_TRUE(executed.empty());
}

TEST_F(ConfirmedForeground, OtherActionsHoldAnActiveRequestWithoutAsking) {
  auto task = loop.spawn(cc::confirm_and_run_foreground_action(run_of("press_key", {{"key", "ctrl+s"}}), services()));
  ASSERT_TRUE(task.done());
  auto outcome = task.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->pointer_consent_wait_ms, 0u);
  ASSERT_TRUE(state->current());
  EXPECT_EQ(state->current()->phase, cc::Phase::active);
  EXPECT_FALSE(state->current()->pointer);
}

TEST_F(ConfirmedForeground, RechecksAndAStopDuringTheActionWin) {
  flag->store(true);
  auto cancelled = loop.spawn(cc::confirm_and_run_foreground_action(run_of("press_key", json::object()), services()));
  ASSERT_TRUE(cancelled.done());
  EXPECT_EQ(cancelled.get().error(), "Cursor action was cancelled before input");

  flag = cc::new_cancel_flag();
  auto expiring = run_of("press_key", json::object());
  expiring.capture_expiry = loop.clock().now() - 1ms;
  auto expired = loop.spawn(cc::confirm_and_run_foreground_action(std::move(expiring), services()));
  ASSERT_TRUE(expired.done());
  EXPECT_EQ(expired.get().error(),
            "The target capture expired while awaiting cursor confirmation; inspect fresh desktop state before trying again");

  // The user stops cursor control while the action runs: the paused text, not its success.
  during_action = [this] { state->stop_all(); };
  auto stopped = loop.spawn(cc::confirm_and_run_foreground_action(run_of("press_key", json::object()), services()));
  ASSERT_TRUE(stopped.done());
  EXPECT_EQ(stopped.get().error(), std::string(cc::kPausedText));
  EXPECT_EQ(executed.size(), 1u);
}

TEST_F(ConfirmedForeground, SemanticPastesAreCheckedAndNeverFallBackToThePointer) {
  auto s = services();
  s.consent_granted = [] { return false; };
  auto refused = loop.spawn(cc::confirm_and_run_foreground_action(
      run_of("paste_text_at_point", {{"text", ""}, {"x", 1}, {"y", 1}, {"window_id", "1:1"}}), std::move(s)));
  ASSERT_TRUE(refused.done());
  EXPECT_EQ(refused.get().error().rfind("Korvel has not been allowed to control the keyboard and mouse on this computer. ", 0), 0u);
  state->reset();
  auto empty = loop.spawn(cc::confirm_and_run_foreground_action(
      run_of("paste_text_at_point", {{"text", ""}, {"x", 1}, {"y", 1}, {"window_id", "1:1"}}), services()));
  ASSERT_TRUE(empty.done());
  EXPECT_EQ(empty.get().error(), "text must not be empty");
  EXPECT_TRUE(executed.empty());

  // The text goes through the application, with no confirmation and no pointer: delivered, not
  // taken (no click instead), or refused when aimed at both an element and a window.
  std::vector<json> pasted;
  std::optional<json> delivery = json{{"status", "ok"}, {"target_paste_verification", "inserted"}};
  auto pasting = [&] {
    auto p = services();
    p.paste = [&](json params) -> boost::asio::awaitable<std::expected<std::optional<json>, std::string>> {
      pasted.push_back(params);
      co_return delivery;
    };
    return p;
  };
  const json at_window = {{"text", "Hello"}, {"x", 0}, {"y", 0}, {"window_id", "1:1"}};
  auto delivered = loop.spawn(cc::confirm_and_run_foreground_action(run_of("paste_text_at_point", at_window), pasting()));
  ASSERT_TRUE(delivered.done());
  auto outcome = delivered.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->result["target_paste_verification"], "inserted");
  EXPECT_EQ(outcome->pointer_consent_wait_ms, 0u);
  EXPECT_EQ(pasted, std::vector<json>{at_window});
  EXPECT_EQ(state->current()->phase, cc::Phase::active);
  EXPECT_FALSE(state->current()->pointer);
  delivery.reset();
  auto not_taken = loop.spawn(cc::confirm_and_run_foreground_action(run_of("paste_text_at_point", at_window), pasting()));
  ASSERT_TRUE(not_taken.done());
  EXPECT_EQ(not_taken.get().error(), std::string(cc::kSemanticPasteNotTaken));
  const json both = {{"text", "Hello"}, {"x", 0}, {"y", 0},
                     {"window_id", "1:1"},
                     {"semantic_target", {{"snapshot_id", "s"}, {"element_id", "e"}, {"window_id", "1:1"}}}};
  auto refused_both = loop.spawn(cc::confirm_and_run_foreground_action(run_of("paste_text_at_point", both), pasting()));
  ASSERT_TRUE(refused_both.done());
  EXPECT_EQ(refused_both.get().error(), "a paste is aimed at an element or at a window's caret, not both");
  EXPECT_EQ(pasted.size(), 2u);
  EXPECT_TRUE(executed.empty());
  EXPECT_EQ(cc::read_scroll_direction(json{{"direction", "sideways"}}).error(), "scroll direction must be up, down, left or right");
  EXPECT_EQ(cc::read_scroll_direction(json{{"direction", "down"}, {"amount", "page"}}),
            (cc::ScrollDirection{true, true, true}));
  json params = json::array();
  EXPECT_EQ(cc::aim_at_live_centre(params, 0, 0, 10, 10).error(), "foreground interaction parameters must be an object");
}

TEST_F(ConfirmedForeground, ASemanticScrollAnswersWithoutAskingOrThePointer) {
  const json handled = {{"status", "ok"}, {"action", "scroll"}, {"moves_system_cursor", false}};
  struct Case {
    const char* name;
    json params;
    std::expected<std::optional<json>, std::string> answer;
    std::string error;  // empty: the scroll's outcome
    std::size_t scrolls;
  };
  json bad_target = element_scroll();
  bad_target["semantic_target"] = {{"snapshot_id", 5}};
  const std::vector<Case> cases = {
      {"handled", element_scroll(), handled, "", 1},
      {"refused", element_scroll(), std::unexpected(std::string("semantic target window has closed; refresh the UI tree")),
       "semantic target window has closed; refresh the UI tree", 1},
      {"bad direction", element_scroll("sideways"), handled, "scroll direction must be up, down, left or right", 0},
      {"no direction", element_scroll(nullptr), handled, "scroll direction must be up, down, left or right", 0},
      {"bad target", bad_target, handled, "invalid semantic target: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scrolled.clear();
    auto task = loop.spawn(cc::confirm_and_run_foreground_action(run_of("scroll_at", c.params), element_services(c.answer)));
    ASSERT_TRUE(task.done());  // nobody was asked
    auto outcome = task.get();
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(outcome->result, handled);
      EXPECT_EQ(outcome->pointer_consent_wait_ms, 0u);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
    }
    EXPECT_EQ(scrolled.size(), c.scrolls);
    if (c.scrolls) EXPECT_EQ(scrolled[0], c.params);  // target, direction and amount as the step gave them
    // The scroll's request stays the execution's, active and not a pointer request.
    ASSERT_TRUE(state->current());
    EXPECT_EQ(state->current()->phase, cc::Phase::active);
    EXPECT_FALSE(state->current()->pointer);
    EXPECT_FALSE(state->current()->cancel_token);
  }
  EXPECT_TRUE(executed.empty());
  EXPECT_TRUE(aimed_at.empty());

  // Without the semantic scroll nothing falls through to the pointer.
  auto unavailable = loop.spawn(cc::confirm_and_run_foreground_action(run_of("scroll_at", element_scroll()), services()));
  ASSERT_TRUE(unavailable.done());
  EXPECT_EQ(unavailable.get().error(), "the semantic scroll is not available in this version");
  EXPECT_TRUE(executed.empty());
}

TEST_F(ConfirmedForeground, AStopWhileTheElementScrolledWinsOverItsOutcome) {
  during_scroll = [this] { state->stop_all(); };
  auto task = loop.spawn(cc::confirm_and_run_foreground_action(run_of("scroll_at", element_scroll()),
                                                               element_services(json{{"status", "ok"}})));
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get().error(), std::string(cc::kPausedText));
  EXPECT_EQ(scrolled.size(), 1u);
  EXPECT_TRUE(executed.empty());
}

TEST_F(ConfirmedForeground, AnElementThatWouldNotScrollIsScrolledWithTheConfirmedPointerAtItsLiveCentre) {
  auto task = loop.spawn(cc::confirm_and_run_foreground_action(run_of("scroll_at", element_scroll()),
                                                               element_services(std::optional<json>())));
  ASSERT_FALSE(task.done());
  ASSERT_EQ(scrolled.size(), 1u);
  // The user is asked at their pointer like for any pointer action.
  ASSERT_TRUE(state->current());
  EXPECT_EQ(state->current()->phase, cc::Phase::confirm);
  EXPECT_TRUE(state->current()->pointer);
  EXPECT_TRUE(aimed_at.empty());  // not aimed before the user answered
  loop.advance(700ms);
  allow_pending();
  loop.advance(25ms);
  ASSERT_TRUE(task.done());
  auto outcome = task.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->pointer_consent_wait_ms, 725u);
  EXPECT_EQ(aimed_at, std::vector<json>{element_scroll()["semantic_target"]});
  // A plain scroll at the element's centre, with the step's own wheel amount.
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].first, "scroll_at");
  EXPECT_EQ(executed[0].second, (json{{"delta_y", -120}, {"x", 130.0}, {"y", 210.0}}));
  EXPECT_EQ(state->current()->phase, cc::Phase::active);
}

TEST_F(ConfirmedForeground, AimedActionsGoToTheElementsLiveCentreOrNowhere) {
  const json target = {{"snapshot_id", "snap"}, {"element_id", "e1"}, {"window_id", "40:1"}};
  // The element moved since the agent read it: the hover goes where it is now.
  auto moved = loop.spawn(cc::confirm_and_run_foreground_action(
      run_of("hover_point", {{"semantic_target", target}, {"x", 1}, {"y", 1}}), element_services({}, {300, 40, 20, 10})));
  allow_pending();
  loop.advance(25ms);
  ASSERT_TRUE(moved.done());
  ASSERT_TRUE(moved.get());
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].second["x"], 310.0);
  EXPECT_EQ(executed[0].second["y"], 45.0);
  EXPECT_EQ(executed[0].second["semantic_target"], target);

  // The element's refusal, or a position that is not a number, sends nothing.
  auto refusing = services();
  refusing.live_rect = [](json) -> boost::asio::awaitable<std::expected<std::array<double, 4>, std::string>> {
    co_return std::unexpected(std::string(
        "semantic target is behind Editor; do not retry this - ask the user to move or close Editor"));
  };
  auto covered = loop.spawn(
      cc::confirm_and_run_foreground_action(run_of("click_point", {{"semantic_target", target}}), std::move(refusing)));
  loop.advance(25ms);
  ASSERT_TRUE(covered.done());
  EXPECT_EQ(covered.get().error(), "semantic target is behind Editor; do not retry this - ask the user to move or close Editor");
  auto nowhere = loop.spawn(cc::confirm_and_run_foreground_action(
      run_of("click_point", {{"semantic_target", target}}),
      element_services({}, {std::numeric_limits<double>::quiet_NaN(), 0, 10, 10})));
  loop.advance(25ms);
  ASSERT_TRUE(nowhere.done());
  EXPECT_EQ(nowhere.get().error(), "the element's live position is not finite");
  EXPECT_EQ(executed.size(), 1u);
}

// The window under the step must still be the captured one: before the user is asked, again
// before input, and at the element's live centre for an aimed step; never asked of steps that go
// through the application.
TEST_F(ConfirmedForeground, TheVisibleTargetIsCheckedBeforeAskingAndBeforeInput) {
  std::vector<json> checked;
  std::optional<std::string> refusal;
  auto with_check = [&](cc::ForegroundServices s) {
    s.visible_target_check = [&](json params) -> boost::asio::awaitable<std::expected<void, std::string>> {
      checked.push_back(std::move(params));
      if (refusal) co_return std::unexpected(*refusal);
      co_return std::expected<void, std::string>();
    };
    return s;
  };
  const std::string changed = "The app or window under the visible action changed; capture again and retry";

  // Changed before the user was asked: nobody is asked.
  refusal = changed;
  auto early = loop.spawn(cc::confirm_and_run_foreground_action(run_of("click_point", {{"x", 5}, {"y", 6}}),
                                                                with_check(services())));
  ASSERT_TRUE(early.done());
  EXPECT_EQ(early.get().error(), changed);
  EXPECT_FALSE(state->current());

  // Changed while the user answered: allowed, but no input.
  refusal.reset();
  checked.clear();
  auto late = loop.spawn(cc::confirm_and_run_foreground_action(run_of("click_point", {{"x", 5}, {"y", 6}}),
                                                               with_check(services())));
  ASSERT_EQ(checked.size(), 1u);
  refusal = changed;
  allow_pending();
  loop.advance(25ms);
  ASSERT_TRUE(late.done());
  EXPECT_EQ(late.get().error(), changed);
  EXPECT_EQ(checked.size(), 2u);
  EXPECT_TRUE(executed.empty());

  // A key press goes to its window through the application: no point to check.
  state->reset();
  refusal.reset();
  checked.clear();
  auto key = loop.spawn(cc::confirm_and_run_foreground_action(run_of("press_key", {{"keys", "Ctrl+S"}}), with_check(services())));
  ASSERT_TRUE(key.done());
  EXPECT_TRUE(key.get());
  EXPECT_TRUE(checked.empty());

  // An aimed step is checked once, at the element's live centre.
  state->reset();
  flag = cc::new_cancel_flag();
  const json target = {{"snapshot_id", "snap"}, {"element_id", "e1"}, {"window_id", "40:1"}};
  auto aimed = loop.spawn(cc::confirm_and_run_foreground_action(run_of("hover_point", {{"semantic_target", target}}),
                                                                with_check(element_services({}, {300, 40, 20, 10}))));
  allow_pending();
  loop.advance(25ms);
  ASSERT_TRUE(aimed.done());
  ASSERT_TRUE(aimed.get());
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0]["x"], 310.0);
  EXPECT_EQ(checked[0]["y"], 45.0);
}

}  // namespace
