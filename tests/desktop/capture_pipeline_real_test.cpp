// The capture pipeline around a foreground action on a real desktop (Xvfb, openbox): Debian's
// mousepad is captured before the action (the display, with the windows it shows), a step aimed
// at a point of that capture is bound to mousepad's window, the action brings mousepad to the
// front, and the capture after it is mousepad's window once the screen has settled. A GTK window
// that opens after the first capture is refused as a target of a point in it.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_lib/companion_core/capture_registry.hpp"
#include "app_lib/companion_core/desktop_input_windows.hpp"
#include "app_lib/companion_core/desktop_window_capture.hpp"
#include "app_lib/companion_core/desktop_window_target.hpp"
#include "app_lib/screenshot.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "base/async/runtime.hpp"
#include "peers/build_paths.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"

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
}

}  // namespace
