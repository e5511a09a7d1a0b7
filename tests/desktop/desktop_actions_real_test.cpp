// The desktop actions' screen choice and password-field guard on the real X11 back-end, in a
// private desktop session with a GTK3 window written here (a text entry and a password entry).
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app_lib/companion_core/desktop_actions/key_press.hpp"
#include "app_lib/companion_core/desktop_actions/placement.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "peers/build_paths.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"

namespace {

using namespace app_lib;
using namespace app_lib::companion_core::desktop_actions;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::optional<windows_desktop_windows::ListedWindow> window_with_title(platform::desktop::Desktop& d, const std::string& title) {
  auto windows = windows_desktop_windows::list_windows(d);
  if (!windows) return std::nullopt;
  for (auto& w : *windows)
    if (w.title == title) return w;
  return std::nullopt;
}

TEST(RealDesktopActions, ScreenChoiceAndPasswordGuard) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;

  // The screen under the pointer, from the display server's own screen list.
  ASSERT_TRUE(d.move_pointer({10, 10}));
  auto screen = pick_screen(d, std::nullopt);
  ASSERT_TRUE(screen) << screen.error();
  EXPECT_GT(screen->frame.width, 0);
  EXPECT_EQ(pick_screen(d, screen->id + 1000).error(), "unknown screen_id: " + std::to_string(screen->id + 1000));
  auto half = frame_on_screen(d, std::nullopt, "left_half");
  ASSERT_TRUE(half) << half.error();
  EXPECT_EQ(half->x, screen->work_area.x);
  EXPECT_EQ(half->width, screen->work_area.width * 0.5);

  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  auto probe_pid = (*session)->launch({"/usr/bin/python3", probe, "secret,entry"}, "ready");
  ASSERT_TRUE(probe_pid) << probe_pid.error();
  std::optional<windows_desktop_windows::ListedWindow> entry, secret;
  ASSERT_TRUE(wait_until([&] {
    entry = window_with_title(d, "Probe entry");
    secret = window_with_title(d, "Probe secret");
    return entry && secret;
  }));

  const KeyCombination letter{false, false, false, false, LetterKey{'A'}};
  const KeyCombination shift_tab{false, false, true, false, NamedKey::Tab};
  const KeyCombination paste{true, false, false, false, LetterKey{'V'}};
  ASSERT_TRUE(windows_desktop_control::focus_window_by_id(d, windows_desktop_control::window_id_text(*secret)));
  ASSERT_TRUE(wait_until([&] {
    auto field = windows_ui_automation::read_focused_field(d);
    return field && field->is_password;
  }, 10s));
  const std::string refusal =
      "a password field has the keyboard, and Korvel does not fill password fields: only Tab, Enter, Escape, the "
      "arrows, Home and End may be pressed there. Leave it for the user to type";
  EXPECT_EQ(password_field_guard(d, letter), refusal);
  EXPECT_EQ(password_field_guard(d, paste), refusal);
  EXPECT_FALSE(password_field_guard(d, shift_tab));

  ASSERT_TRUE(windows_desktop_control::focus_window_by_id(d, windows_desktop_control::window_id_text(*entry)));
  ASSERT_TRUE(wait_until([&] {
    auto field = windows_ui_automation::read_focused_field(d);
    return field && field->value == "hello probe";
  }, 10s));
  EXPECT_FALSE(password_field_guard(d, letter));
}

}  // namespace
