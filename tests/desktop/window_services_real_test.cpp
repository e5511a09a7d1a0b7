// The window services of semantic actions on a real desktop: a GTK window with its dialog, the
// owner the X11 back-end reads, a point on the dialog counted as on its window, and keys aimed
// at the window going to the dialog that is in front.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "peers/build_paths.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"

namespace {

using namespace app_lib;
using namespace std::chrono_literals;
using namespace app_lib::companion_core::desktop_semantics_uia_bounds;

std::optional<windows_desktop_windows::ListedWindow> titled(platform::desktop::Desktop& d, const std::string& title) {
  auto windows = windows_desktop_windows::list_windows(d);
  if (!windows) return std::nullopt;
  for (auto& w : *windows) {
    if (w.title == title) return w;
  }
  return std::nullopt;
}

TEST(RealWindowServices, ADialogBelongsToItsWindow) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;
  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  auto pid = (*session)->launch({"/usr/bin/python3", probe, "entry,dialog"}, "ready");
  ASSERT_TRUE(pid) << pid.error();

  std::optional<platform::desktop::WindowHandle> dialog;
  std::optional<windows_desktop_windows::ListedWindow> entry;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    entry = titled(d, "Probe entry");
    auto all = d.top_level_windows();
    if (entry && all) {
      for (auto w : *all) {
        auto f = d.window_facts(w);
        if (f && f->title == "Probe dialog" && f->frame) dialog = w;
      }
    }
    if (entry && dialog) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(entry && dialog);
  const auto facts = d.window_facts(*dialog);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->owner, entry->hwnd);

  const auto id = windows_desktop_control::window_id_text(*entry);
  ASSERT_TRUE(d.move_pointer({1, 1}));
  ASSERT_TRUE(windows_desktop_control::wait_until_foreground(d, *dialog));
  const auto& f = *facts->frame;
  EXPECT_EQ(check_point_on_window(d, id, (f.left + f.right) / 2, (f.top + f.bottom) / 2), static_cast<std::uint32_t>(*pid));
  EXPECT_EQ(focus_window(d, id), *dialog);
  auto frame = window_frame_for_id(d, id);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_GT(frame->width, 100);
}

}  // namespace
