// Global shortcuts on a real X11 desktop (Xvfb with openbox): the saved bindings are registered
// as grabs on the root window, a chord pressed through XTest (xdotool) arrives as its event with
// Caps Lock off and on and after a change of keyboard layout, the window manager's own Alt + Space
// is reported as taken, and a chord that another X client (python3-xlib) holds is refused with the
// earlier grabs left in force.
#include <signal.h>

#include <mutex>

#include <gtest/gtest.h>

#include "app_lib/hotkeys_windows/binding_commands.hpp"
#include "app_lib/hotkeys_windows/threads.hpp"
#include "app_lib/hotkeys_windows_registered.hpp"
#include "app_lib/lib/shortcut_payloads.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"
#include "peers/build_paths.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"
#include "platform/hotkeys/hotkeys.hpp"
#include "session.hpp"

namespace hotkeys_real_test {

using namespace app_lib;
using shortcut_registry::Binding;

struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;
  void add(const shell::Event& e) {
    std::lock_guard lock(mutex);
    seen.emplace_back(e.name, e.payload);
  }
  std::size_t count(const std::string& name, const std::string& payload) {
    std::lock_guard lock(mutex);
    return std::count(seen.begin(), seen.end(), std::pair{name, payload});
  }
};

bool xdotool(const desktop_session::Session& s, const std::string& keys) {
  const std::string line = "DISPLAY=" + s.display() + " xdotool key --clearmodifiers " + keys;
  return std::system(line.c_str()) == 0;
}

std::string key_holder() { return std::string(KORVEL_FIXTURES_DIR) + "/../peers/x_key_holder.py"; }

TEST(RealHotKeys, RegisterPressRefuseAndRollBack) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  auto& s = **session;
  s.enter();
  peers::TempDir config;
  peers::ScopedEnv home("XDG_CONFIG_HOME", config.path().string());
  shell::Context context;
  context.config.identifier = "example.test.desktop";
  shell::App app(context);
  shortcut_registry::load_store(app);
  Events events;
  for (const char* name : {"voice-toggle", "toggle-workspace", "shortcut-registration-status"})
    app.listen(name, [&](const shell::Event& e) { events.add(e); });

  auto keys = platform::hotkeys::open_desktop_hotkeys();
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_TRUE(hotkeys_windows::spawn_threads(app, std::move(*keys)));
  ASSERT_TRUE(peers::poll_until([] { return hotkeys_windows_registered::input_thread_running(); }, peers::kWaitTimeout,
                                std::chrono::milliseconds(5)));
  // The defaults: openbox itself holds Alt + Space (its window menu), so the start pass says so.
  ASSERT_TRUE(peers::poll_until([] { return lib::shortcut_registration_status().get().has_value(); },
                                peers::kWaitTimeout));
  EXPECT_EQ(*lib::shortcut_registration_status().get(),
            "Alt + Space is unavailable or already used by another app (BadAccess: the key combination is grabbed "
            "by another X client (X error 10))");
  EXPECT_TRUE(hotkeys_windows_registered::registered().empty());

  // A chord of the user's own: grabbed, and pressed through XTest it is the action's event,
  // also with Caps Lock on.
  auto changed = hotkeys_windows::apply_binding_change(app, "shortcut.voice.toggle",
                                                       Binding{{"ControlLeft", "Shift", "KeyV"}, "chord", {}, {}, {}});
  ASSERT_TRUE(changed) << changed.error();
  ASSERT_TRUE(xdotool(s, "ctrl+shift+v"));
  EXPECT_TRUE(peers::poll_until([&] { return events.count("voice-toggle", "{}") == 1; }, peers::kWaitTimeout));
  ASSERT_TRUE(xdotool(s, "Caps_Lock ctrl+shift+v Caps_Lock"));
  EXPECT_TRUE(peers::poll_until([&] { return events.count("voice-toggle", "{}") == 2; }, peers::kWaitTimeout));

  // Another X client holds Ctrl + Shift + N: the change is refused with the server's reason and
  // the earlier grab still fires.
  auto holder = s.launch({"/usr/bin/python3", key_holder(), "control+shift", "n"}, "held");
  ASSERT_TRUE(holder) << holder.error();
  auto refused = hotkeys_windows::apply_binding_change(app, "shortcut.voice.new",
                                                       Binding{{"Control", "Shift", "KeyN"}, "chord", {}, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Ctrl + Shift + N is unavailable or already used by another app (BadAccess: the key combination is "
            "grabbed by another X client (X error 10))");
  EXPECT_FALSE(shortcut_registry::store().get().overrides.contains("shortcut.voice.new"));
  ASSERT_TRUE(xdotool(s, "ctrl+shift+v"));
  EXPECT_TRUE(peers::poll_until([&] { return events.count("voice-toggle", "{}") == 3; }, peers::kWaitTimeout));

  // Another layout moves Z to another key: the grab follows it.
  ASSERT_TRUE(hotkeys_windows::apply_binding_change(app, "shortcut.voice.new",
                                                    Binding{{"Control", "Shift", "KeyZ"}, "chord", {}, {}, {}}));
  ASSERT_EQ(std::system(("DISPLAY=" + s.display() + " setxkbmap de").c_str()), 0);
  const std::string new_chat = R"({"startNewConversation":true})";
  EXPECT_TRUE(peers::poll_until(
      [&] { return xdotool(s, "ctrl+shift+z") && events.count("voice-toggle", new_chat) > 0; }, peers::kWaitTimeout,
      std::chrono::milliseconds(300)));
  ASSERT_EQ(std::system(("DISPLAY=" + s.display() + " setxkbmap us").c_str()), 0);

  // Back to the default (a chord of modifiers only, not a grab): the key is free for others.
  ASSERT_TRUE(hotkeys_windows::apply_binding_change(app, "shortcut.voice.toggle", std::nullopt));
  EXPECT_TRUE(s.launch({"/usr/bin/python3", key_holder(), "control+shift", "v"}, "held"));
  ::kill(*holder, SIGTERM);
  hotkeys_windows::stop_threads();
}

TEST(RealHotKeys, WithoutADisplayTheyAreUnavailable) {
  peers::ScopedEnv display("DISPLAY", std::nullopt);
  auto keys = platform::hotkeys::open_desktop_hotkeys();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), "global shortcuts need an X11 display (DISPLAY is not set)");
  EXPECT_FALSE(platform::hotkeys::open_x11_hotkeys(":987654"));
}

}  // namespace hotkeys_real_test
