// Cursor-control arbitration: requests and their phases as the windows see them, pausing, the
// foreground slot, the 300 s watchdog on the manual clock, and the events' order under threads.
#include <gtest/gtest.h>

#include <thread>

#include "app_lib/cursor_control/cursor_control.hpp"
#include "base/async/test_loop.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "shell/app.hpp"

namespace {

namespace cc = app_lib::cursor_control;
using nlohmann::json;

class CursorControl : public ::testing::Test {
 protected:
  CursorControl() : app(command_test::test_context()) {
    for (const char* label : {"main", "display-1"}) {
      shell::WindowOptions o;
      o.label = label;
      EXPECT_TRUE(app.create_window(o));
    }
    state = std::make_shared<cc::CursorControlState>(loop.clock(), loop.executor());
  }

  // The cursor-control events the main window received so far.
  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& e : app.page_events("main"))
      if (e.name == cc::kCursorControlEvent) out.push_back(e.json());
    return out;
  }

  std::string begin(std::string_view execution, cc::CancelFlag flag = cc::new_cancel_flag()) {
    auto id = state->begin_action(app, execution, "press_key", 1, std::move(flag));
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }

  std::string ask(std::string_view execution, cc::CancelFlag flag = cc::new_cancel_flag()) {
    auto c = state->ask_confirmation(app, execution, "click_point", std::move(flag), {100, 50, 1});
    EXPECT_TRUE(c) << c.error();
    return c ? c->request_id : "";
  }

  base::async::TestLoop loop;
  shell::App app;
  std::shared_ptr<cc::CursorControlState> state;
};

TEST_F(CursorControl, ANonPointerActionIsAnnouncedActiveAndEndsIdleWithItsFinalFields) {
  auto flag = cc::new_cancel_flag();
  const auto id = begin("exec-a", flag);
  EXPECT_EQ(id.size(), 36u);
  state->settle(id, false);
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(state->current());
  const auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].dump(), json::parse(R"({"requestId":")" + id +
                                        R"(","executionId":"exec-a","phase":"active","action":"press_key","x":0.0,)"
                                        R"("y":0.0,"displayId":1,"revision":1,"pointer":false})")
                                .dump());
  // Key order as the page reads it.
  EXPECT_EQ(app.page_events("main")[0].payload,
            R"({"requestId":")" + id +
                R"(","executionId":"exec-a","phase":"active","action":"press_key","x":0.0,"y":0.0,"displayId":1,)"
                R"("revision":1,"pointer":false})");
  EXPECT_EQ(seen[1]["phase"], "idle");
  EXPECT_EQ(seen[1]["revision"], 2);
}

TEST_F(CursorControl, TheSameExecutionTakesOverASettledRequestButNotOneStillInUse) {
  const auto id = begin("exec-a");
  auto busy = state->begin_action(app, "exec-a", "type_text", 1, cc::new_cancel_flag());
  EXPECT_EQ(busy.error(), cc::kPendingText);
  auto other = state->begin_action(app, "exec-b", "type_text", 1, cc::new_cancel_flag());
  EXPECT_EQ(other.error(), cc::kPendingText);
  state->settle(id, true);
  EXPECT_EQ(begin("exec-a"), id);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2]["action"], "press_key");
  EXPECT_EQ(seen[2]["phase"], "active");
  EXPECT_GT(seen[2]["revision"].get<std::uint64_t>(), seen[1]["revision"].get<std::uint64_t>());
}

TEST_F(CursorControl, AnAllowedPointerRequestIsReusedSilentlyAndANonPointerOneIsReplaced) {
  const auto plain = begin("exec-a");
  state->settle(plain, true);
  const auto pointer = ask("exec-a");
  EXPECT_NE(pointer, plain);
  auto seen = events();
  ASSERT_EQ(seen.size(), 4u);  // active, active (kept), idle (replaced), confirm
  EXPECT_EQ(seen[2]["requestId"], plain);
  EXPECT_EQ(seen[2]["phase"], "idle");
  EXPECT_EQ(seen[3].dump(), json::parse(R"({"requestId":")" + pointer +
                                        R"(","executionId":"exec-a","phase":"confirm","action":"click_point",)"
                                        R"("x":100.0,"y":50.0,"displayId":1,"revision":4,"pointer":true})")
                                .dump());

  ASSERT_TRUE(state->overlay_respond(pointer, 1, true, false, cc::PointerPosition{120, 60, 1}));
  ASSERT_TRUE(state->overlay_ready(pointer, 1));
  state->settle(pointer, true);
  const auto before = events().size();
  auto again = state->ask_confirmation(app, "exec-a", "hover_point", cc::new_cancel_flag(), {1, 1, 1});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (cc::Confirmation{pointer, true}));
  EXPECT_EQ(events().size(), before);
  const auto view = state->pointer_view();
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->allowed && view->ready);
  EXPECT_EQ(state->current()->action, "hover_point");
  EXPECT_EQ(state->current()->x, 120);
}

TEST_F(CursorControl, ADeclinePausesTheExecutionUntilItIsReleased) {
  auto flag = cc::new_cancel_flag();
  const auto id = ask("exec-a", flag);
  ASSERT_TRUE(state->overlay_respond(id, 1, false, true, std::nullopt));
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(events().back()["phase"], "idle");
  EXPECT_EQ(state->begin_action(app, "exec-a", "press_key", 1, cc::new_cancel_flag()).error(), cc::kPausedText);
  EXPECT_EQ(state->ask_confirmation(app, "exec-a", "click_point", cc::new_cancel_flag(), {}).error(), cc::kPausedText);
  EXPECT_EQ(state->claim_foreground("exec-a", cc::new_cancel_flag()).error(), cc::kPausedText);
  EXPECT_EQ(state->check_execution_not_paused("exec-a").error(), cc::kPausedText);
  EXPECT_TRUE(state->check_execution_not_paused("exec-b"));
  state->release_execution("exec-a");
  EXPECT_TRUE(state->check_execution_not_paused("exec-a"));
}

TEST_F(CursorControl, ThePausedListKeepsTheNewest64OnceEach) {
  ASSERT_TRUE(state->stop_execution("display-1", "exec-0"));
  ASSERT_TRUE(state->stop_execution("display-1", "exec-0"));
  EXPECT_EQ(state->paused().size(), 1u);
  for (int i = 1; i <= 64; ++i) ASSERT_TRUE(state->stop_execution("display-1", "exec-" + std::to_string(i)));
  const auto paused = state->paused();
  ASSERT_EQ(paused.size(), 64u);
  EXPECT_EQ(paused.front(), "exec-1");
  EXPECT_EQ(paused.back(), "exec-64");
  EXPECT_TRUE(state->check_execution_not_paused("exec-0"));
}

TEST_F(CursorControl, StopsAndTheirRefusals) {
  // Nothing to stop: the counter still moves, nothing is sent.
  EXPECT_FALSE(state->stop_all());
  EXPECT_EQ(state->change_counter(), 1u);
  EXPECT_TRUE(events().empty());

  EXPECT_EQ(state->stop_request("main", "x").error(), cc::kDesktopWindowText);
  EXPECT_EQ(state->stop_execution("main", "exec-a").error(), cc::kDesktopWindowText);
  EXPECT_EQ(state->stop_execution("display-1", " \t ").error(), cc::kExecutionIdText);
  EXPECT_EQ(state->stop_request("display-1", "no-such").error(), cc::kRequestEndedText);

  auto slot_flag = cc::new_cancel_flag();
  auto claim = state->claim_foreground("exec-a", slot_flag);
  ASSERT_TRUE(claim);
  EXPECT_EQ(state->claim_foreground("exec-b", cc::new_cancel_flag()).error(), cc::kForegroundBusyText);
  const auto id = begin("exec-a");
  EXPECT_EQ(state->stop_request("display-1", "another").error(), cc::kRequestEndedText);
  ASSERT_TRUE(state->stop_request("display-1", id));
  EXPECT_TRUE(slot_flag->load());
  EXPECT_FALSE(state->current());
  EXPECT_EQ(state->paused(), std::vector<std::string>{"exec-a"});
  // The slot was emptied by the stop: a new claim succeeds, and dropping the old one leaves it.
  state->release_execution("exec-a");
  auto next = state->claim_foreground("exec-b", cc::new_cancel_flag());
  ASSERT_TRUE(next);
  { auto dropped = std::move(*claim); }
  EXPECT_EQ(state->claim_foreground("exec-c", cc::new_cancel_flag()).error(), cc::kForegroundBusyText);
  { auto dropped = std::move(*next); }
  EXPECT_TRUE(state->claim_foreground("exec-c", cc::new_cancel_flag()));
}

TEST_F(CursorControl, StopExecutionEndsOnlyThatExecutionsRequestAndPausesItAnyway) {
  const auto id = begin("exec-a");
  ASSERT_TRUE(state->stop_execution("display-1", "  exec-b "));
  EXPECT_EQ(state->current()->request_id, id);
  EXPECT_EQ(state->paused(), std::vector<std::string>{"exec-b"});
  ASSERT_TRUE(state->stop_execution("display-1", "exec-a"));
  EXPECT_FALSE(state->current());
  EXPECT_EQ(state->paused(), (std::vector<std::string>{"exec-b", "exec-a"}));
}

TEST_F(CursorControl, AnEndedPresentationEndsOnlyAnIdleOrCancelledNonPointerRequest) {
  auto flag = cc::new_cancel_flag();
  const auto id = begin("exec-a", flag);
  state->end_presentation_request("exec-a");
  EXPECT_TRUE(state->current());  // its action still runs
  flag->store(true);
  state->end_presentation_request("exec-b");
  EXPECT_TRUE(state->current());
  state->end_presentation_request("exec-a");
  EXPECT_FALSE(state->current());

  const auto pointer = ask("exec-a");
  state->settle(pointer, true);
  state->end_presentation_request("exec-a");
  EXPECT_TRUE(state->current());
  state->reset();
  EXPECT_FALSE(state->current());
  (void)id;
}

TEST_F(CursorControl, EveryRequestEndsAt300SecondsEvenWhileTakenOver) {
  auto flag = cc::new_cancel_flag();
  const auto id = begin("exec-a");
  loop.advance(std::chrono::seconds(200));
  state->settle(id, true);
  ASSERT_EQ(begin("exec-a", flag), id);
  loop.advance(std::chrono::seconds(100) - std::chrono::nanoseconds(1));
  ASSERT_TRUE(state->current());
  EXPECT_FALSE(flag->load());
  loop.advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(state->current());
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(events().back()["phase"], "idle");
  EXPECT_TRUE(state->check_execution_not_paused("exec-a"));

  // A watchdog of an earlier request leaves a later one alone.
  const auto first = begin("exec-b");
  state->settle(first, false);
  loop.advance(std::chrono::seconds(10));
  const auto second = begin("exec-b");
  loop.advance(std::chrono::seconds(295));
  EXPECT_EQ(state->current()->request_id, second);
  loop.advance(std::chrono::seconds(5));
  EXPECT_FALSE(state->current());
}

TEST_F(CursorControl, AListenerOfTheEventMayReadTheStateBecauseEventsLeaveTheLockFirst) {
  std::vector<std::optional<json>> seen_by_listener;
  app.listen(std::string(cc::kCursorControlEvent), [&](const shell::Event&) {
    auto snap = state->snapshot();
    seen_by_listener.push_back(snap ? std::optional<json>(json::parse(snap->dump())) : std::nullopt);
  });
  const auto id = begin("exec-a");
  state->settle(id, false);
  ASSERT_EQ(seen_by_listener.size(), 2u);
  ASSERT_TRUE(seen_by_listener[0]);
  EXPECT_EQ((*seen_by_listener[0])["requestId"], id);
  EXPECT_FALSE(seen_by_listener[1]);
}

TEST_F(CursorControl, RevisionsReachTheWindowsInStrictlyRisingOrderFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string execution = "exec-" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        auto id = state->begin_action(app, execution, "press_key", 1, cc::new_cancel_flag());
        if (id) state->settle(*id, i % 2 == 0);
        if (i % 50 == 0) state->stop_all();
        if (i % 50 == 1) state->release_execution(execution);
        (void)state->snapshot();
      }
      state->release_execution(execution);
    });
  }
  for (auto& thread : threads) thread.join();
  cc::event_queue().deliver();
  std::uint64_t last = 0;
  const auto seen = events();
  ASSERT_FALSE(seen.empty());
  for (const auto& e : seen) {
    const auto revision = e["revision"].get<std::uint64_t>();
    ASSERT_GT(revision, last);
    last = revision;
  }
  EXPECT_LE(last, state->change_counter());
}

}  // namespace
