#include <gtest/gtest.h>
#include <unistd.h>

#include "app_lib/desktop_browser_tabs_windows.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "sim_desktop.hpp"

namespace {

using namespace app_lib;
using desktop_test::SimDesktop;
using platform::desktop::Rect;

std::vector<std::string> ids(platform::desktop::Desktop& d) {
  auto windows = windows_desktop_windows::list_windows(d);
  EXPECT_TRUE(windows.has_value()) << windows.error();
  std::vector<std::string> out;
  for (const auto& w : *windows) out.push_back(windows_desktop_control::window_id_text(w));
  return out;
}

TEST(WindowIds, NumberedPerProcessInZOrderAndStableWhenTheOrderChanges) {
  SimDesktop s;
  s.process(12, "editor");
  s.process(30, "mail");
  auto a = s.window(12, "first");
  s.window(30, "inbox");
  auto c = s.window(12, "second");
  EXPECT_EQ(ids(s.d), (std::vector<std::string>{"12:1", "30:1", "12:2"}));
  s.d.bring_to_top(a);
  EXPECT_EQ(ids(s.d), (std::vector<std::string>{"12:2", "12:1", "30:1"}));
  auto found = windows_desktop_control::find_window_by_id(s.d, "12:1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->hwnd, c);
  EXPECT_EQ(found->title, "second");
}

TEST(WindowIds, MinimisedWindowKeepsItsIdAndReportsItsRestoredRectangle) {
  SimDesktop s;
  s.process(12, "editor");
  auto w = s.window(12, "doc", Rect{10, 20, 410, 320});
  ASSERT_EQ(ids(s.d), std::vector<std::string>{"12:1"});
  s.d.update(w, [](auto& f) {
    f.iconic = true;
    f.restored = Rect{10, 20, 410, 320};
    f.frame = Rect{-32000, -32000, -31840, -31970};
  });
  auto listed = windows_desktop_windows::list_windows(s.d);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().is_minimized);
  EXPECT_EQ(listed->front().rect, (Rect{10, 20, 410, 320}));
  EXPECT_EQ(listed->front().window_number, 1u);
}

TEST(WindowIds, HiddenOrCloakedWindowLeavesTheListButKeepsItsId) {
  SimDesktop s;
  s.process(12, "editor");
  auto a = s.window(12, "a");
  s.window(12, "b");
  ASSERT_EQ(ids(s.d), (std::vector<std::string>{"12:1", "12:2"}));
  s.d.update(a, [](auto& f) { f.cloaked = true; });
  EXPECT_EQ(ids(s.d), std::vector<std::string>{"12:1"});
  s.d.update(a, [](auto& f) { f.cloaked = false; f.visible = false; });
  EXPECT_EQ(ids(s.d), std::vector<std::string>{"12:1"});
  s.d.update(a, [](auto& f) { f.visible = true; });
  EXPECT_EQ(ids(s.d), (std::vector<std::string>{"12:1", "12:2"}));
}

TEST(WindowIds, NumberIsNeverReusedWhileTheProcessKeepsAWindowAndRestartsOnceItIsForgotten) {
  SimDesktop s;
  s.process(12, "editor");
  auto first = s.window(12, "one");
  ASSERT_EQ(ids(s.d), std::vector<std::string>{"12:1"});
  // The window closes and a new one is already open at the next listing.
  s.d.close(first);
  auto second = s.window(12, "two");
  EXPECT_EQ(ids(s.d), std::vector<std::string>{"12:2"});
  // A listing while the process has no window forgets its counter: the next window is 1 again.
  s.d.close(second);
  EXPECT_TRUE(ids(s.d).empty());
  s.window(12, "three");
  EXPECT_EQ(ids(s.d), std::vector<std::string>{"12:1"});
}

TEST(WindowIds, HandleReusedByAnotherProcessIsANewWindow) {
  SimDesktop s;
  s.process(12, "editor");
  s.process(13, "other");
  auto w = s.window(12, "one");
  ASSERT_EQ(ids(s.d), std::vector<std::string>{"12:1"});
  s.d.update(w, [](auto& f) { f.pid = 13; });
  EXPECT_EQ(ids(s.d), std::vector<std::string>{"13:1"});
}

TEST(WindowIds, ParsingRefusesMalformedIds) {
  for (const char* bad : {"12:3:4", ":3", "12:", "12: 3", "-1:2", "4294967296:1", "", "12", "++1:2", "1:2 ", "a:b"}) {
    auto parsed = windows_desktop_control::parse_window_id(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), std::string("malformed window id: ") + bad);
  }
  // A huge id is repeated only in part.
  auto huge = windows_desktop_control::parse_window_id(std::string(1 << 20, '7'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "malformed window id: " + std::string(120, '7') + "… (1048576 bytes)");
  auto plus = windows_desktop_control::parse_window_id("+12:+3");
  ASSERT_TRUE(plus);
  EXPECT_EQ(*plus, (std::pair<std::uint32_t, std::uint32_t>{12, 3}));
  EXPECT_TRUE(windows_desktop_control::parse_window_id("4294967295:0"));
}

TEST(WindowIds, ClosedWindowIsNoLongerOpen) {
  SimDesktop s;
  s.process(12, "editor");
  auto found = windows_desktop_control::find_window_by_id(s.d, "12:3");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "window 12:3 is no longer open");
  auto frame = windows_desktop_control::window_frame_by_id(s.d, "12:3");
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->has_value());
}

TEST(WindowIds, FilterLeavesOutUntitledToolOwnedAndShellWindows) {
  SimDesktop s;
  s.process(12, "editor");
  s.window(12, "");
  s.window(12, "tool", Rect{0, 0, 100, 100}, [](auto& f) { f.tool_window = true; });
  s.window(12, "no activate", Rect{0, 0, 100, 100}, [](auto& f) { f.no_activate = true; });
  s.window(12, "dialog", Rect{0, 0, 100, 100}, [](auto& f) { f.owned = true; });
  for (const char* shell : {"Shell_TrayWnd", "Progman", "WorkerW"}) {
    s.window(12, "shell", Rect{0, 0, 100, 100}, [&](auto& f) { f.class_name = shell; });
  }
  s.window(12, "dock", Rect{0, 0, 100, 100}, [](auto& f) { f.shell = true; });
  s.window(12, "pid 0", Rect{0, 0, 100, 100}, [](auto& f) { f.pid = 0; });
  s.window(12, "no frame", Rect{0, 0, 100, 100}, [](auto& f) { f.frame.reset(); });
  auto unreadable_cloak = s.window(12, "kept", Rect{0, 0, 100, 100}, [](auto& f) { f.cloaked.reset(); });
  // A dialog of its owner (an X11 transient dialog such as Save As) is a window of its own.
  auto save_as = s.window(12, "Save As", Rect{0, 0, 100, 100}, [](auto& f) {
    f.owned = true;
    f.dialog = true;
  });
  auto listed = windows_desktop_windows::list_windows(s.d);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].hwnd, save_as);  // topmost first
  EXPECT_EQ((*listed)[1].hwnd, unreadable_cloak);
  // A left-out window is no application window for the handle lookup either.
  auto tool = s.window(12, "tool 2", Rect{0, 0, 100, 100}, [](auto& f) { f.tool_window = true; });
  auto lookup = desktop_browser_tabs_windows::window_for_handle(s.d, tool);
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error(), "that point is not on an application window");
}

TEST(WindowIds, ApplicationNamesTitlesAndTheForegroundFlag) {
  SimDesktop s;
  s.d.set_process(12, {"/opt/Tool/tool.bin", std::nullopt});  // no description: the file stem
  s.d.set_process(13, {std::unexpected(std::string("gone")), "Ghost"});  // image unreadable
  s.d.set_process(14, {"/usr/bin/mail", "Mail\tApp\n"});
  s.window(12, "a\ttitle\r\n");
  auto front = s.window(13, "b");
  s.window(14, "c");
  s.d.set_foreground(front);
  auto listed = windows_desktop_windows::list_windows(s.d);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].app_name, "Mail App");
  EXPECT_EQ((*listed)[1].app_name, "Unknown");
  EXPECT_TRUE((*listed)[1].is_foreground);
  EXPECT_FALSE((*listed)[0].is_foreground);
  EXPECT_EQ((*listed)[2].app_name, "tool");
  EXPECT_EQ((*listed)[2].title, "a title");
}

TEST(WindowIds, EnumerationFailureIsPassedOn) {
  SimDesktop s;
  s.d.fail_enumeration("the window manager went away");
  auto listed = windows_desktop_windows::list_windows(s.d);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "could not enumerate windows: the window manager went away");
  auto found = windows_desktop_control::find_window_by_id(s.d, "1:1");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "could not enumerate windows: the window manager went away");
}

TEST(WindowIds, NoDesktopAnswersAsAFailedEnumeration) {
  platform::desktop::Unavailable none("no desktop session is available (DISPLAY is not set)");
  auto listed = windows_desktop_windows::list_windows(none);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "could not enumerate windows: no desktop session is available (DISPLAY is not set)");
}

TEST(WindowIds, OwnWindowsAreRefused) {
  SimDesktop s;
  const auto own = static_cast<std::uint32_t>(::getpid());
  s.d.set_process(own, {"/opt/korvel/korvel-desktop", "korvel-desktop"});
  s.process(40, "KorvelHelper");
  s.process(41, "Korve");
  s.window(own, "ours");
  s.window(40, "helper");
  s.window(41, "not ours");
  auto listed = windows_desktop_windows::list_windows(s.d);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_FALSE(windows_desktop_control::refuse_own_window((*listed)[0]));
  EXPECT_EQ(windows_desktop_control::refuse_own_window((*listed)[1]), "that window belongs to Korvel and cannot be controlled");
  EXPECT_EQ(windows_desktop_control::refuse_own_window((*listed)[2]), "that window belongs to Korvel and cannot be controlled");
  EXPECT_EQ(windows_desktop_control::refuse_own_capture(40, "Korvel"), "capture_window_korvel: Korvel windows cannot be captured");
  EXPECT_FALSE(windows_desktop_control::refuse_own_capture(40, std::nullopt));
  EXPECT_TRUE(windows_desktop_control::refuse_own_capture(own, std::nullopt));
}

}  // namespace

namespace {

TEST(SystemDesktop, WithoutADisplayNoDesktopIsAvailable) {
  ::unsetenv("DISPLAY");
  platform::desktop::set_system_desktop(nullptr);
  auto desktop = platform::desktop::system_desktop();
  auto listed = app_lib::windows_desktop_windows::list_windows(*desktop);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "could not enumerate windows: no desktop session is available (DISPLAY is not set)");
  EXPECT_TRUE(desktop->monitors().empty());
  ::setenv("DISPLAY", ":65000", 1);  // a display nobody serves
  platform::desktop::set_system_desktop(nullptr);
  auto missing = app_lib::windows_desktop_windows::list_windows(*platform::desktop::system_desktop());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not enumerate windows: could not open the X display :65000 (error 1)");
}

}  // namespace
