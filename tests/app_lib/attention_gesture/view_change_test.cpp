// The view-change state on explicit instants: scrolls settling by time, by a press or on another
// display, clicks settling after their release or at the next press, and revisions across
// sessions and sources.
#include <gtest/gtest.h>

#include "app_lib/attention_gesture/view_change.hpp"

namespace view_change_test {

using namespace app_lib::attention_gesture;
using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

PointerObservation turn(std::chrono::milliseconds at, double x, std::optional<std::uint32_t> display = 0) {
  return {display, t0 + at, x, 10, false, PointerAct::Scroll};
}
PointerObservation press(std::chrono::milliseconds at, double x, bool release = false) {
  return {0, t0 + at, x, 20, true, release ? PointerAct::Release : PointerAct::Press};
}
ViewChange start(std::chrono::milliseconds at, std::uint64_t rev, double x, double y, bool click) {
  return {0, t0 + at, rev, x, y, click, false};
}
ViewChange settled(std::chrono::milliseconds at, std::uint64_t rev, double x, double y, bool click,
                   std::optional<std::uint32_t> display = 0) {
  return {display, t0 + at, rev, x, y, click, true};
}

class ViewChanges : public ::testing::Test {
 protected:
  ViewChanges() { v_.on_session_changed(t0, "a", 0); }
  ViewChangeState v_;
};

TEST_F(ViewChanges, AScrollSettles250msAfterItsLastTurn) {
  EXPECT_EQ(v_.on_pointer(turn(0ms, 1)), std::vector{start(0ms, 1, 1, 10, false)});
  EXPECT_TRUE(v_.on_pointer(turn(100ms, 2)).empty());
  EXPECT_TRUE(v_.on_pointer(turn(200ms, 3)).empty());
  EXPECT_EQ(v_.next_deadline(), t0 + 450ms);
  EXPECT_TRUE(v_.on_tick(t0 + 449ms).empty());
  EXPECT_EQ(v_.on_tick(t0 + 450ms), std::vector{settled(450ms, 1, 3, 10, false)});
  // A turn 300 ms after the last one, with no tick between: the old scroll settles first.
  v_.on_pointer(turn(1000ms, 4));
  EXPECT_EQ(v_.on_pointer(turn(1300ms, 5)), (std::vector{settled(1250ms, 2, 4, 10, false), start(1300ms, 3, 5, 10, false)}));
  // A turn on another display settles it at once.
  auto other = v_.on_pointer(turn(1350ms, 6, 1));
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0], settled(1350ms, 3, 5, 10, false));
  EXPECT_EQ(other[1].revision, 4u);
  EXPECT_EQ(other[1].display, 1u);
}

TEST_F(ViewChanges, AClickSettlesAfterItsReleaseOrAtTheNextPress) {
  v_.on_pointer(turn(0ms, 1));
  EXPECT_EQ(v_.on_pointer(press(50ms, 7)), (std::vector{settled(50ms, 1, 1, 10, false), start(50ms, 2, 7, 20, true)}));
  EXPECT_EQ(v_.next_deadline(), std::nullopt);  // pressed, not released: no time settles it
  EXPECT_TRUE(v_.on_pointer(press(100ms, 9, true)).empty());
  EXPECT_EQ(v_.on_tick(t0 + 350ms), std::vector{settled(350ms, 2, 7, 20, true)});  // the press position
  v_.on_pointer(press(400ms, 1));
  v_.on_pointer(press(450ms, 1, true));
  EXPECT_EQ(v_.on_pointer(press(500ms, 2)), (std::vector{settled(500ms, 3, 1, 20, true), start(500ms, 4, 2, 20, true)}));
  // A session change settles the held click at its instant.
  EXPECT_EQ(v_.on_session_changed(t0 + 600ms, std::nullopt, 0), std::vector{settled(600ms, 4, 2, 20, true)});
}

TEST_F(ViewChanges, RevisionsContinueOnlyForTheSameSessionAndSource) {
  for (int i = 0; i < 3; ++i) v_.on_pointer(press(std::chrono::milliseconds(i * 10), 0));
  EXPECT_EQ(v_.revision(), 3u);
  v_.on_session_changed(t0 + 1s, "b", 1);
  EXPECT_EQ(v_.revision(), 0u);
  v_.on_session_changed(t0 + 2s, "a", 0);
  EXPECT_EQ(v_.on_pointer(press(3s, 0))[0].revision, 4u);
  v_.on_session_changed(t0 + 4s, "c", 0);
  auto c = v_.on_pointer(press(5s, 0));
  EXPECT_EQ(c.back().revision, 1u);
}

}  // namespace view_change_test
