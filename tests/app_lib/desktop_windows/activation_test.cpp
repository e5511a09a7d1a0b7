#include <gtest/gtest.h>
#include <unistd.h>

#include "app_lib/windows_desktop_control.hpp"
#include "sim_desktop.hpp"

namespace {

using namespace app_lib::windows_desktop_control;
using namespace std::chrono_literals;
using desktop_test::SimDesktop;
using platform::desktop::InputActivity;

struct Activation : ::testing::Test {
  SimDesktop s;
  platform::desktop::WindowHandle other, target;
  void SetUp() override {
    s.process(20, "browser");
    s.process(30, "editor");
    other = s.window(20, "front");
    target = s.window(30, "doc");
    s.d.set_foreground(other);
    ASSERT_TRUE(find_window_by_id(s.d, "30:1"));
  }
};

TEST_F(Activation, WindowAlreadyInFrontIsConfirmedAfterFiftyMilliseconds) {
  s.d.set_foreground(target);
  EXPECT_EQ(activate_window(s.d, "30:1", target), ActivationOutcome(Activated{}));
  EXPECT_EQ(s.d.elapsed(), 50ms);
}

TEST_F(Activation, RaisedWindowIsActivated) {
  EXPECT_EQ(activate_window(s.d, "30:1", target), ActivationOutcome(Activated{}));
  EXPECT_EQ(s.d.foreground_window(), target);
}

TEST_F(Activation, ForegroundStolenRightAfterTheRaiseIsNotActivated) {
  // Another program takes the foreground back 10 ms after every raise.
  s.d.at(10ms, [this](auto& d) { d.set_foreground(other); });
  s.d.at(1100ms, [this](auto& d) { d.set_foreground(other); });
  auto outcome = activate_window(s.d, "30:1", target);
  EXPECT_EQ(outcome, ActivationOutcome(NotActivated{
                         "window 30:1 did not come to the front; another application is holding focus"}));
  EXPECT_GE(s.d.elapsed(), 1200ms);
  EXPECT_LE(s.d.elapsed(), 1250ms);
}

TEST_F(Activation, WindowThatRefusesTheForegroundIsNotActivated) {
  s.d.refuse_foreground(target);
  EXPECT_EQ(activate_window(s.d, "30:1", target),
            ActivationOutcome(NotActivated{"could not bring window 30:1 to the front"}));
}

TEST_F(Activation, WindowClosedDuringActivationIsRenumberedWithoutId) {
  s.d.at(10ms, [this](auto& d) { d.close(target); });
  EXPECT_EQ(activate_window(s.d, "30:1", target), ActivationOutcome(Renumbered{std::nullopt, false}));
}

TEST_F(Activation, HandleNowOfAnotherProcessIsRenumberedWithItsId) {
  s.process(31, "reused");
  s.d.update(target, [](auto& f) { f.pid = 31; });
  // The busy check sees the new owner; the raise succeeds and the handle now lists as 31:1.
  EXPECT_EQ(activate_window(s.d, "30:1", target), ActivationOutcome(Renumbered{"31:1", true}));
}

TEST_F(Activation, UserTypingWhileAnotherProgramIsInFrontRefusesWithoutTouchingTheForeground) {
  s.d.set_input_activity(InputActivity{800ms, 800ms});
  auto outcome = activate_window(s.d, "30:1", target);
  EXPECT_EQ(outcome, ActivationOutcome(Refused{
                         "the user is typing or clicking right now, so window 30:1 was not brought to the front and "
                         "nothing was done. Wait a few seconds and send the same call again; do not ask the user to "
                         "bring it forward"}));
  EXPECT_EQ(s.d.foreground_requests(), 0);
  EXPECT_EQ(s.d.foreground_window(), other);
}

TEST_F(Activation, IdleTestDependsOnWhoIsInFront) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  s.d.set_process(own, {"/opt/korvel/korvel-desktop", "korvel-desktop"});
  auto ours = s.window(own, "panel");
  s.d.set_foreground(ours);
  s.d.set_input_activity(InputActivity{800ms, 800ms});
  EXPECT_TRUE(refuse_while_user_busy(s.d, "30:1", target));
  s.d.set_input_activity(InputActivity{1200ms, 1200ms});
  EXPECT_FALSE(refuse_while_user_busy(s.d, "30:1", target));
  // Another program in front: 1.2 s is still within the hooks' 1.5 s.
  s.d.set_foreground(other);
  EXPECT_TRUE(refuse_while_user_busy(s.d, "30:1", target));
  // No hook record: the system's idle time decides; more than 1,499 ms is idle.
  s.d.set_input_activity(InputActivity{std::nullopt, 1500ms});
  EXPECT_FALSE(refuse_while_user_busy(s.d, "30:1", target));
  s.d.set_input_activity(InputActivity{std::nullopt, 1499ms});
  EXPECT_TRUE(refuse_while_user_busy(s.d, "30:1", target));
  // The target in front already, or no foreground owner at all, never refuses for another program.
  s.d.set_foreground(target);
  EXPECT_FALSE(refuse_while_user_busy(s.d, "30:1", target));
}

TEST_F(Activation, TheProgramsOwnInjectedInputIsNotTheUsers) {
  // The program moved the pointer 300 ms ago; the system's last input is that move.
  ASSERT_TRUE(s.d.move_pointer({5, 5}));
  s.d.sleep_for(300ms);
  EXPECT_EQ(s.d.input_activity().since_any_input, 300ms);
  EXPECT_FALSE(refuse_while_user_busy(s.d, "30:1", target));
  // The user touched the keyboard 100 ms after that injection.
  s.d.set_input_activity(InputActivity{std::nullopt, 200ms});
  EXPECT_TRUE(refuse_while_user_busy(s.d, "30:1", target));
}

TEST_F(Activation, FocusByIdRestoresAMinimisedWindowAndRefusesOwnWindows) {
  s.d.minimize(target);
  auto focused = focus_window_by_id(s.d, "30:1");
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(*focused, "30:1");
  EXPECT_FALSE(s.d.facts_of(target).iconic);
  EXPECT_EQ(s.d.foreground_window(), target);

  s.process(50, "Korvel Overlay");
  s.window(50, "overlay");
  auto own = focus_window_by_id(s.d, "50:1");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "that window belongs to Korvel and cannot be controlled");

  auto gone = focus_window_by_id(s.d, "30:9");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "window 30:9 is no longer open");
}

TEST_F(Activation, FocusByIdHasNoBusyRefusal) {
  s.d.set_input_activity(InputActivity{100ms, 100ms});
  auto focused = focus_window_by_id(s.d, "30:1");
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(*focused, "30:1");
}

TEST_F(Activation, MinimiseByIdAndRestoreWithoutActivating) {
  auto minimized = minimize_window_by_id(s.d, "30:1");
  ASSERT_TRUE(minimized);
  EXPECT_EQ(*minimized, "30:1");
  EXPECT_TRUE(s.d.facts_of(target).iconic);
  EXPECT_TRUE(restore_without_activating(s.d, target));
  EXPECT_FALSE(s.d.facts_of(target).iconic);
  EXPECT_EQ(s.d.foreground_window(), other);

  s.d.minimize(target);
  s.d.refuse_restore(target);
  auto before = s.d.elapsed();
  EXPECT_FALSE(restore_without_activating(s.d, target));
  EXPECT_EQ(s.d.elapsed() - before, 520ms);  // polls every 40 ms until 500 ms have passed
}

TEST_F(Activation, RestorePreviousForeground) {
  EXPECT_TRUE(restore_previous_foreground(s.d, target));
  s.d.refuse_foreground(other);
  auto back = restore_previous_foreground(s.d, other);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "the previous window did not come back to the front");
}

TEST_F(Activation, DialogIsRaisedButTheMainWindowsIdIsChecked) {
  auto dialog = s.window(30, "Save as", {0, 0, 200, 100}, [](auto& f) { f.owned = true; });
  EXPECT_EQ(raise_dialog(s.d, "30:1", target, dialog), ActivationOutcome(Activated{}));
  EXPECT_EQ(s.d.foreground_window(), dialog);
  s.d.set_foreground(other);
  s.d.refuse_foreground(dialog);
  EXPECT_EQ(raise_dialog(s.d, "30:1", target, dialog),
            ActivationOutcome(NotActivated{"could not bring the dialog of window 30:1 to the front"}));
}

}  // namespace
