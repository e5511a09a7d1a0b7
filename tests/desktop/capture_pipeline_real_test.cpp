// The capture pipeline around a foreground action on a real desktop (Xvfb, openbox): Debian's
// mousepad is captured before the action (the display, with the windows it shows), a step aimed
// at a point of that capture is bound to mousepad's window, the action brings mousepad to the
// front, and the capture after it is mousepad's window once the screen has settled. A GTK window
// that opens after the first capture is refused as a target of a point in it.
#include <gtest/gtest.h>

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "app_lib/companion_core/capture_registry.hpp"
#include "app_lib/companion_core/desktop_input_windows.hpp"
#include "app_lib/companion_core/desktop_window_capture.hpp"
#include "app_lib/companion_core/desktop_window_target.hpp"
#include "app_lib/companion_core/desktop_window_text.hpp"
#include "app_lib/screenshot.hpp"
#include "app_lib/windows_capture_exclusion.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "base/async/runtime.hpp"
#include "peers/build_paths.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"
#include "peers/wait.hpp"

namespace {

using namespace app_lib;
using namespace app_lib::companion_core;
using namespace std::chrono_literals;
using nlohmann::json;

std::optional<windows_desktop_windows::ListedWindow> pipeline_window(platform::desktop::Desktop& d, std::string_view part) {
  auto windows = windows_desktop_windows::list_windows(d);
  if (!windows) return std::nullopt;
  for (auto& w : *windows) {
    if (w.title.find(part) != std::string::npos) return w;
  }
  return std::nullopt;
}

std::optional<windows_desktop_windows::ListedWindow> pipeline_wait_for(platform::desktop::Desktop& d, std::string_view part) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto w = pipeline_window(d, part)) return w;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

shell::Context pipeline_context() {
  shell::Context c;
  c.config.product_name = "Test";
  c.config.identifier = "example.test.desktop";
  return c;
}

TEST(RealCapturePipeline, BeforeAndAfterAForegroundAction) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<platform::desktop::Desktop> desktop = std::move(*opened);
  base::async::Runtime runtime{base::async::Runtime::Options{2, 2, 0}};
  shell::App app{pipeline_context()};
  app.manage(std::make_shared<screenshot::Screenshot>());
  std::vector<std::string> notices;
  app.listen("korvel://compact-resource-lifecycle", [&](const shell::Event& e) { notices.push_back(e.json()["phase"]); });
  const desktop_window_capture::CaptureEnvironment environment{app, desktop, nullptr};
  event_receiver::CaptureRegistry registry;

  peers::TempDir dir("korvel-capture-pipeline");
  std::ofstream(dir / "notes.txt") << "Harbour lighthouse notes\n";
  ASSERT_TRUE((*session)->launch({"mousepad", (dir / "notes.txt").string()}));
  auto editor = pipeline_wait_for(*desktop, "notes.txt");
  ASSERT_TRUE(editor) << "mousepad's window did not appear";
  std::this_thread::sleep_for(1s);  // drawn
  const std::string editor_id = windows_desktop_control::window_id_text(*editor);

  // Before: the display the agent is shown, registered with the windows it shows.
  const auto displays = windows_displays::list_displays(*desktop);
  ASSERT_FALSE(displays.empty());
  auto before = runtime.block_on(desktop_window_capture::screenshot_service(
      environment, json{{"cmd", "screenshot"}, {"scope", "display"}, {"display_id", displays[0].id}}));
  ASSERT_TRUE(before) << before.error();
  json screen = (*before)["screens"][0];
  auto shown = runtime.block_on(capture_registry::shown_windows_off_lock(desktop, screen));
  ASSERT_TRUE(shown);
  auto registered = capture_registry::register_capture(registry, "ex", std::nullopt, screen, shown,
                                                       std::chrono::steady_clock::now());
  ASSERT_TRUE(registered) << registered.error().text;

  // A GTK window opens after that capture, away from mousepad.
  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  ASSERT_TRUE((*session)->launch({"/usr/bin/python3", probe, "entry"}, "ready"));
  auto gtk = pipeline_wait_for(*desktop, "Probe entry");
  ASSERT_TRUE(gtk);

  // The image point of mousepad's centre, and of the GTK window's.
  auto image_point = [&](const windows_desktop_windows::ListedWindow& w) {
    const double cx = (w.rect.left + w.rect.right) / 2.0, cy = (w.rect.top + w.rect.bottom) / 2.0;
    const double sx = screen["scaledWidth"].get<double>() / screen["widthPx"].get<double>();
    const double sy = screen["scaledHeight"].get<double>() / screen["heightPx"].get<double>();
    return json{{"capture_id", *registered}, {"x", (cx - displays[0].x) * sx}, {"y", (cy - displays[0].y) * sy}};
  };
  // Openbox places the new window over mousepad's centre at times: aim where only mousepad is.
  auto on_editor_only = [&]() -> json {
    for (double fx : {0.5, 0.15, 0.85}) {
      for (double fy : {0.5, 0.2, 0.8}) {
        const double x = editor->rect.left + (editor->rect.right - editor->rect.left) * fx;
        const double y = editor->rect.top + (editor->rect.bottom - editor->rect.top) * fy;
        auto under = desktop_input_windows::check_point(*desktop, x, y);
        if (under && under->window == editor->hwnd) {
          auto p = image_point(*editor);
          const double sx = screen["scaledWidth"].get<double>() / screen["widthPx"].get<double>();
          const double sy = screen["scaledHeight"].get<double>() / screen["heightPx"].get<double>();
          p["x"] = (x - displays[0].x) * sx;
          p["y"] = (y - displays[0].y) * sy;
          return p;
        }
      }
    }
    return json();
  };
  const json editor_point = on_editor_only();
  ASSERT_FALSE(editor_point.is_null()) << "no point of mousepad's window is uncovered";

  json event = {{"action", "presentation.sequence"},
                {"execution_id", "ex"},
                {"steps", {{{"kind", "click"}, {"capture_point", editor_point}}}}};
  ASSERT_TRUE(capture_registry::attach_capture_contexts(registry, event, "ex", std::nullopt, std::chrono::steady_clock::now()));
  auto resolved = runtime.block_on(desktop_window_target::resolve_target(event, desktop));
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(event["steps"][0]["_expected_native_target"],
            json::array({editor->pid, static_cast<std::uint32_t>(editor->hwnd)}))
      << "the window under the capture point is mousepad's";

  json gtk_event = {{"action", "presentation.sequence"},
                    {"execution_id", "ex"},
                    {"steps", {{{"kind", "click"}, {"capture_point", image_point(*gtk)}}}}};
  ASSERT_TRUE(capture_registry::attach_capture_contexts(registry, gtk_event, "ex", std::nullopt, std::chrono::steady_clock::now()));
  auto refused = runtime.block_on(desktop_window_target::resolve_target(gtk_event, desktop));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("capture_window_not_shown: the window under this point was not on screen when "
                                          "capture " + *registered + " was taken"))
      << refused.error();

  // The foreground action: mousepad is brought to the front.
  auto focused = windows_desktop_control::focus_window_by_id(*desktop, editor_id);
  ASSERT_TRUE(focused) << focused.error();

  // After: mousepad's window, settled, registered and announced.
  const json native = {{"target_pid", editor->pid}, {"target_window_id", static_cast<std::uint32_t>(editor->hwnd)}};
  auto after = runtime.block_on(
      desktop_window_capture::capture_for_action(environment, registry, "ex", std::nullopt, displays[0].id, native));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["window"]["window_id"], editor_id);
  EXPECT_TRUE((*after)["settle"]["samples"].get<std::uint64_t>() >= 1) << (*after)["settle"].dump();
  EXPECT_NE((*after)["settle"]["reason"], "sample_failed");
  EXPECT_EQ((*after)["widthPx"], editor->rect.right - editor->rect.left);
  EXPECT_NE((*after)["capture_id"], *registered);
  EXPECT_EQ(registry.captures.size(), 2u);
  EXPECT_EQ(notices, (std::vector<std::string>{"started", "finished"}));

  // The text mousepad shows is found by recognition in a fresh capture of its window.
  desktop_actions::FindWindowTextParams find;
  find.window_id = editor_id;
  desktop_actions::TextQuery lighthouse;
  lighthouse.text = "Lighthouse";
  desktop_actions::TextQuery absent;
  absent.text = "zebra crossing";
  find.queries = {lighthouse, absent};
  auto found = runtime.block_on(desktop_window_text::find_window_text(environment, find));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["results"][0]["status"], "found") << found->dump();
  EXPECT_EQ((*found)["results"][1]["status"], "absent");
  EXPECT_EQ((*found)["window"]["window_id"], editor_id);
  EXPECT_FALSE(found->contains("jpegBase64"));
}

// An overlay of this process (an override-redirect window, as the program maps them, painted in
// pure red) is out of the picture while a guard holds it and on the screen again afterwards.
TEST(RealCapturePipeline, TheProgramsOverlayIsLeftOutOfTheGrab) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<platform::desktop::Desktop> desktop = std::move(*opened);

  xcb_connection_t* c = xcb_connect((*session)->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t overlay = xcb_generate_id(c);
  const std::uint32_t values[] = {0x00FF0000u, 1u};  // back pixel red (depth 24), override-redirect
  xcb_create_window(c, XCB_COPY_FROM_PARENT, overlay, screen->root, 100, 100, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  const char* name = "_NET_WM_PID";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  ASSERT_TRUE(atom);
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, overlay, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
  std::free(atom);
  xcb_map_window(c, overlay);
  xcb_flush(c);

  auto red_at = [&](std::int32_t x, std::int32_t y) {
    auto pixels = windows_capture_exclusion::grab_screen_pixels(*desktop, x, y, 1, 1);
    EXPECT_TRUE(pixels) << pixels.error();
    return pixels && pixels->pixels[2] == 0xFF && pixels->pixels[1] == 0 && pixels->pixels[0] == 0;
  };
  ASSERT_TRUE(peers::poll_until([&] { return red_at(150, 150); }, peers::kWaitTimeout, 20ms)) << "the overlay was not drawn";
  auto own = desktop->own_capture_windows();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, std::vector<platform::desktop::WindowHandle>{overlay});
  {
    auto guard = windows_capture_exclusion::exclude_own_windows(*desktop, false);
    EXPECT_EQ(guard.hidden(), std::vector<platform::desktop::WindowHandle>{overlay});
    EXPECT_FALSE(red_at(150, 150)) << "the overlay is in the picture";
  }
  // Mapped again, as it was.
  auto again = desktop->own_capture_windows();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::vector<platform::desktop::WindowHandle>{overlay});
  EXPECT_TRUE(peers::poll_until([&] { return red_at(150, 150); }, peers::kWaitTimeout, 20ms)) << "the overlay was not shown again";
  xcb_disconnect(c);
}

}  // namespace
