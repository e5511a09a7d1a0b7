// The shortcut hook on a real X11 desktop (Xvfb): keys and buttons that XTest synthesises
// (xdotool) reach the hook through XInput 2 raw events marked injected, with their side-specific
// codes and, for a click, the pointer's place; a held Ctrl + Win gives the worker its
// push-to-talk toggle at the release and, held past the hold time, the voice lock. The worker's
// clock is the test's.
#include <gtest/gtest.h>

#include <cmath>

#include "app_lib/hotkeys_windows/hook.hpp"
#include "app_lib/hotkeys_windows/worker.hpp"
#include "app_lib/lib/activity_register.hpp"
#include "app_lib/shortcut_registry/catalogue.hpp"
#include "peers/wait.hpp"
#include "peers/build_paths.hpp"
#include "platform/hotkeys/raw_input.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"

namespace hook_real_test {

using namespace app_lib;
using namespace app_lib::hotkeys_windows;
using J = nlohmann::ordered_json;

bool xdotool(const desktop_session::Session& s, const std::string& args) {
  return std::system(("DISPLAY=" + s.display() + " xdotool " + args).c_str()) == 0;
}

TEST(RealHook, XTestInputArrivesInjectedAndAHeldChordTogglesVoice) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  auto& s = **session;
  auto raw = platform::hotkeys::open_x11_raw_input(s.display());
  ASSERT_TRUE(raw) << raw.error();

  Clock::time_point now = Clock::now();
  std::vector<KeyEvent> keys;
  std::vector<LeftButtonDownEvent> clicks;
  std::vector<std::string> emitted;
  hotkeys_windows_worker::WorkerServices ws;
  ws.emit = [&](std::string_view name, const J&) { emitted.emplace_back(name); };
  ws.bindings = [] { return hotkeys_windows_registered::active_bindings({}); };
  ws.revision = [] { return std::uint64_t{1}; };
  hotkeys_windows_worker::HotkeyWorker worker(ws, now);
  HookServices hs;
  std::vector<std::pair<double, double>> presses;
  hs.report_pointer = [&](double x, double y, bool, std::uint8_t) { presses.emplace_back(x, y); };
  Hook hook(**raw, hs, [&](HookEvent e) {
    if (auto* k = std::get_if<KeyEvent>(&e)) keys.push_back(*k);
    if (auto* c = std::get_if<LeftButtonDownEvent>(&e)) clicks.push_back(*c);
    worker.handle(e);
  }, [&] { return now; });
  hook.install();
  std::optional<platform::hotkeys::RawInputEvent> last_button;
  // Reads the raw stream until `done`; fails the test at the bound.
  auto pump_until = [&](const std::function<bool()>& done) {
    const auto bound = Clock::now() + peers::kWaitTimeout;
    while (!done()) {
      if (Clock::now() > bound) return false;
      for (const auto& e : (*raw)->wait_events(std::chrono::milliseconds(20))) {
        if (e.kind == platform::hotkeys::RawKind::ButtonDown) last_button = e;
        hook.process(e);
      }
      worker.step(now);
    }
    return true;
  };

  ASSERT_TRUE(xdotool(s, "key a"));
  ASSERT_TRUE(pump_until([&] { return keys.size() >= 2; })) << "no raw key events arrived";
  EXPECT_EQ(keys[0].vk, 0x41);
  EXPECT_TRUE(keys[0].down);
  EXPECT_TRUE(keys[0].injected);
  EXPECT_FALSE(keys[1].down);
  ASSERT_TRUE(xdotool(s, "click 1"));
  ASSERT_TRUE(pump_until([&] { return !clicks.empty(); })) << "no raw button event arrived";
  EXPECT_TRUE(clicks[0].injected);
  EXPECT_TRUE(presses.empty());  // injected clicks are not the user's pointing

  // A click carries the pointer's place on the desktop.
  ASSERT_TRUE(xdotool(s, "mousemove 300 200 click 1"));
  ASSERT_TRUE(pump_until([&] { return clicks.size() >= 2; }));
  ASSERT_TRUE(last_button);
  EXPECT_EQ(last_button->x, 300);
  EXPECT_EQ(last_button->y, 200);

  // Ctrl + Win pressed and let go: the push-to-talk toggle at the release.
  keys.clear();
  ASSERT_TRUE(xdotool(s, "keydown Control_L keydown Super_L"));
  ASSERT_TRUE(pump_until([&] { return keys.size() >= 2; }));
  EXPECT_EQ(keys[0].vk, 0xA2);
  EXPECT_EQ(keys[1].vk, 0x5B);
  EXPECT_TRUE(keys[1].ctrl);
  now += std::chrono::milliseconds(400);
  worker.step(now);
  EXPECT_TRUE(emitted.empty());
  ASSERT_TRUE(xdotool(s, "keyup Super_L keyup Control_L"));
  ASSERT_TRUE(pump_until([&] { return keys.size() >= 4; }));
  now += std::chrono::milliseconds(100);
  worker.step(now);
  EXPECT_EQ(emitted, std::vector<std::string>{"voice-toggle"});

  // Held past the hold time: the lock, and nothing at the release.
  emitted.clear();
  ASSERT_TRUE(xdotool(s, "keydown Control_L keydown Super_L"));
  ASSERT_TRUE(pump_until([&] { return keys.size() >= 6; }));
  for (int i = 0; i < 140; ++i) {
    now += std::chrono::milliseconds(20);
    worker.step(now);
  }
  ASSERT_TRUE(xdotool(s, "keyup Super_L keyup Control_L"));
  ASSERT_TRUE(pump_until([&] { return keys.size() >= 8; }));
  now += std::chrono::milliseconds(100);
  worker.step(now);
  EXPECT_EQ(emitted, std::vector<std::string>{"voice-lock"});
}

// Where a press held back during a recording goes: the process of the real window under it.
TEST(RealHook, TheWindowUnderAPointBelongsToItsProcess) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  auto& s = **session;
  auto opened = platform::desktop::open_x11(s.display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;
  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  auto pid = s.launch({"/usr/bin/python3", probe, "button"}, "ready");
  ASSERT_TRUE(pid) << pid.error();
  std::optional<platform::desktop::Rect> frame;
  ASSERT_TRUE(peers::poll_until(
      [&] {
        const auto windows = d.top_level_windows();
        if (!windows) return false;
        for (const auto& f : d.window_facts(*windows))
          if (f && f->pid == static_cast<std::uint32_t>(*pid) && f->visible && f->frame && !f->frame->empty()) frame = f->frame;
        return frame.has_value();
      },
      peers::kWaitTimeout))
      << "the probe window did not show";
  const double cx = (frame->left + frame->right) / 2.0, cy = (frame->top + frame->bottom) / 2.0;
  EXPECT_EQ(window_process_at(d, cx, cy), static_cast<std::uint32_t>(*pid));
  // Beside the window there is only the desktop's root, which belongs to no process.
  const double beside = frame->right + 20 < 1280 ? frame->right + 20 : frame->left - 20;
  EXPECT_EQ(window_process_at(d, beside, cy), std::nullopt);
  EXPECT_EQ(window_process_at(d, std::nan(""), cy), std::nullopt);
}

}  // namespace hook_real_test
