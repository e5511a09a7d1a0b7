// The desktop logic on the real X11 back-end, in a private desktop session (Xvfb, openbox, a
// session bus and the accessibility bus) with real applications: a GTK3 window written here (its
// accessibility tree is known) and Debian's mousepad. One session for the whole program: it is
// started once, in the only test, and ended with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "app_lib/companion_core/desktop_window_capture_windows.hpp"
#include "app_lib/desktop_keys_windows.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "peers/build_paths.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"

namespace {

using namespace app_lib;
using namespace std::chrono_literals;
using windows_desktop_windows::ListedWindow;

// Waits (up to 20 s of real time: real applications start at their own pace) for a condition.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::optional<ListedWindow> window_titled(platform::desktop::Desktop& d, const std::string& title) {
  auto windows = windows_desktop_windows::list_windows(d);
  if (!windows) return std::nullopt;
  for (auto& w : *windows) {
    if (w.title == title) return w;
  }
  return std::nullopt;
}

TEST(RealDesktop, ListIdentifyFocusDisplaysCursorAndKeyboardTarget) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;

  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  auto probe_pid = (*session)->launch({"/usr/bin/python3", probe, "nofocus,vanish,secret,entry"}, "ready");
  ASSERT_TRUE(probe_pid) << probe_pid.error();
  auto notes = (*session)->home() / "notes.txt";
  std::ofstream(notes) << "first line\n";
  auto editor_pid = (*session)->launch({"mousepad", notes.string()});
  ASSERT_TRUE(editor_pid) << editor_pid.error();

  // ---- list and identify ----
  std::optional<ListedWindow> entry, secret, nofocus, vanish, editor;
  ASSERT_TRUE(eventually([&] {
    entry = window_titled(d, "Probe entry");
    secret = window_titled(d, "Probe secret");
    nofocus = window_titled(d, "Probe nofocus");
    vanish = window_titled(d, "Probe vanish");
    editor = window_titled(d, notes.string() + " - Mousepad");
    return entry && secret && nofocus && vanish && editor;
  })) << "the applications' windows were not all listed:\n"
         << app_lib::companion_core::desktop_window_capture_windows::window_listing(d).value_or("(no listing)");
  EXPECT_EQ(entry->pid, static_cast<std::uint32_t>(*probe_pid));
  EXPECT_EQ(entry->app_name, "Desktop-probe");
  EXPECT_EQ(editor->pid, static_cast<std::uint32_t>(*editor_pid));
  EXPECT_EQ(editor->app_name, "Mousepad");
  EXPECT_EQ(editor->window_number, 1u);
  std::set<std::uint32_t> probe_numbers{entry->window_number, secret->window_number, nofocus->window_number,
                                        vanish->window_number};
  EXPECT_EQ(probe_numbers, (std::set<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_GT(entry->rect.right - entry->rect.left, 300);
  auto found = windows_desktop_control::find_window_by_id(d, windows_desktop_control::window_id_text(*entry));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->hwnd, entry->hwnd);

  // ---- focus: the four outcomes ----
  using windows_desktop_control::ActivationOutcome;
  const auto entry_id = windows_desktop_control::window_id_text(*entry);
  ASSERT_TRUE(d.move_pointer({5, 5}));  // the program's own input, which the idle test discounts
  EXPECT_EQ(windows_desktop_control::activate_window(d, entry_id, entry->hwnd),
            ActivationOutcome(windows_desktop_control::Activated{}));
  EXPECT_EQ(d.foreground_window(), entry->hwnd);
  EXPECT_TRUE(window_titled(d, "Probe entry")->is_foreground);

  const auto nofocus_id = windows_desktop_control::window_id_text(*nofocus);
  EXPECT_EQ(windows_desktop_control::activate_window(d, nofocus_id, nofocus->hwnd),
            ActivationOutcome(windows_desktop_control::NotActivated{
                "window " + nofocus_id + " did not come to the front; another application is holding focus"}));

  const auto vanish_id = windows_desktop_control::window_id_text(*vanish);
  EXPECT_EQ(windows_desktop_control::activate_window(d, vanish_id, vanish->hwnd),
            ActivationOutcome(windows_desktop_control::Renumbered{std::nullopt, false}));

  // Someone else's input (another client's synthesised pointer motion is the user's, as far as this
  // program knows) just now, with another program in front: the activation is refused.
  auto focused_editor = windows_desktop_control::focus_window_by_id(d, windows_desktop_control::window_id_text(*editor));
  ASSERT_TRUE(focused_editor) << focused_editor.error();
  auto user = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(user);
  ASSERT_TRUE((*user)->move_pointer({300, 300}));
  auto refused = windows_desktop_control::activate_window(d, entry_id, entry->hwnd);
  EXPECT_TRUE(std::holds_alternative<windows_desktop_control::Refused>(refused));
  EXPECT_EQ(d.foreground_window(), editor->hwnd);

  // ---- keyboard target ----
  auto editor_field = windows_ui_automation::read_focused_field(d);
  ASSERT_TRUE(editor_field) << editor_field.error();
  EXPECT_FALSE(editor_field->is_password);
  EXPECT_TRUE(editor_field->is_text_input);
  auto key_target = desktop_keys_windows::system_key_target(d);
  ASSERT_TRUE(key_target) << key_target.error();
  EXPECT_EQ(*key_target, editor->hwnd);

  ASSERT_TRUE(windows_desktop_control::focus_window_by_id(d, entry_id));
  std::expected<windows_ui_automation::FocusedField, std::string> field;
  ASSERT_TRUE(eventually([&] {
    field = windows_ui_automation::read_focused_field(d);
    return field && field->value == "hello probe";
  }, 10s)) << (field ? windows_ui_automation::to_json(*field).dump() : field.error());
  EXPECT_EQ(field->control_type, "Edit");
  EXPECT_EQ(field->read_only, false);

  ASSERT_TRUE(windows_desktop_control::focus_window_by_id(d, windows_desktop_control::window_id_text(*secret)));
  ASSERT_TRUE(eventually([&] {
    field = windows_ui_automation::read_focused_field(d);
    return field && field->is_password;
  }, 10s)) << (field ? windows_ui_automation::to_json(*field).dump() : field.error());
  EXPECT_FALSE(field->value);
  EXPECT_FALSE(field->selected_text);

  // ---- move ----
  ASSERT_TRUE(d.move(entry->hwnd, {40, 60}));
  EXPECT_TRUE(eventually([&] {
    auto moved = window_titled(d, "Probe entry");
    return moved && moved->rect.left == 40 && moved->rect.top == 60;
  }, 5s)) << "the window did not move to (40, 60)";

  // ---- minimise and focus again ----
  auto minimized = windows_desktop_control::minimize_window_by_id(d, entry_id);
  ASSERT_TRUE(minimized) << minimized.error();
  EXPECT_EQ(*minimized, entry_id);
  EXPECT_TRUE(eventually([&] {
    auto listed = window_titled(d, "Probe entry");
    return listed && listed->is_minimized && listed->rect.left == 40 && listed->rect.top == 60;
  }, 5s)) << "the window was not listed as minimised with its restored place";
  auto restored = windows_desktop_control::focus_window_by_id(d, entry_id);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(window_titled(d, "Probe entry")->is_minimized);
  EXPECT_EQ(d.foreground_window(), entry->hwnd);

  // ---- displays and cursor ----
  auto screens = app_lib::companion_core::desktop_snapshot::current_screens(d);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].frame, (app_lib::companion_core::desktop_snapshot::Rect{0, 0, 1280, 800}));
  EXPECT_TRUE(screens[0].is_primary);
  EXPECT_EQ(screens[0].position_label, "only");
  ASSERT_TRUE(d.move_pointer({100, 200}));
  // A display's id is the FNV-1a hash of its XRandR name, the same in every display list.
  const auto monitors = d.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  const auto screen_id = platform::desktop::display_id_for_name(monitors[0].device_name);
  EXPECT_EQ(monitors[0].id, screen_id);
  EXPECT_EQ(app_lib::companion_core::desktop_snapshot::cursor_snapshot(d).dump(),
            R"({"cursor":{"screen_id":)" + std::to_string(screen_id) +
                R"(,"screen_x":100.0,"screen_y":200.0,"x":100.0,"y":200.0}})");
}

}  // namespace
