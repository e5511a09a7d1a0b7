// What scripts/hotkeys shows: the program's global shortcuts on a real X11 desktop. It loads the
// default shortcuts (or the ones given with --bind), registers them as the program does, prints
// what was grabbed and what was refused, and then prints every hotkey event that reaches the
// pages, until Ctrl+C.
//   korvel-hotkeys-demo [--bind ID=KEY+KEY...]...          a private desktop (Xvfb); press the keys
//                                                           with `DISPLAY=:N xdotool key alt+space`
//   korvel-hotkeys-demo --auto [--bind ...]                 the same, pressing Alt+Space itself once
//   korvel-hotkeys-demo --here [--bind ...]                 the desktop named by DISPLAY: press the
//                                                           keys on your own keyboard
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "app_lib/hotkeys_windows/binding_commands.hpp"
#include "app_lib/hotkeys_windows/threads.hpp"
#include "app_lib/hotkeys_windows_registered.hpp"
#include "app_lib/lib/shortcut_payloads.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"
#include "platform/hotkeys/hotkeys.hpp"
#include "../desktop/session.hpp"

namespace {

using namespace app_lib;
using namespace std::chrono_literals;

std::atomic<bool> interrupted{false};

// The hotkey events of the pages.
constexpr const char* kEvents[] = {"summon-input-bar", "toggle-workspace", "voice-toggle", "voice-lock-toggle",
                                   "dictation-anywhere-toggle", "shortcut-registration-status",
                                   "shortcut-bindings-changed"};

// openbox without key bindings of its own, so that Alt + Space (its window menu) is free.
constexpr const char* kQuietOpenbox = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard></keyboard></openbox_config>
)";

bool alt_space_free() {
  auto keys = platform::hotkeys::open_desktop_hotkeys();
  if (!keys) return false;
  const bool free = (*keys)->register_hotkey(1, platform::hotkeys::kModAlt, 0x20).has_value();
  (*keys)->unregister_hotkey(1);
  return free;
}

std::optional<std::pair<std::string, shortcut_registry::Binding>> parse_bind(const std::string& arg) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos) return std::nullopt;
  shortcut_registry::Binding b;
  b.gesture = "chord";
  std::string keys = arg.substr(eq + 1);
  for (std::size_t at = 0; at <= keys.size();) {
    const auto plus = keys.find('+', at);
    b.keys.push_back(keys.substr(at, plus == std::string::npos ? std::string::npos : plus - at));
    if (plus == std::string::npos) break;
    at = plus + 1;
  }
  return std::pair{arg.substr(0, eq), b};
}

}  // namespace

int main(int argc, char** argv) {
  bool here = false, automatic = false;
  std::vector<std::pair<std::string, shortcut_registry::Binding>> binds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--here") here = true;
    else if (arg == "--auto") automatic = true;
    else if (arg == "--bind" && i + 1 < argc) {
      auto bind = parse_bind(argv[++i]);
      if (!bind) {
        std::fprintf(stderr, "--bind wants ID=KEY+KEY, for example shortcut.voice.toggle=Control+Shift+KeyV\n");
        return 2;
      }
      binds.push_back(std::move(*bind));
    } else {
      std::fprintf(stderr, "usage: %s [--here | --auto] [--bind ID=KEY+KEY...]...\n", argv[0]);
      return 2;
    }
  }
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });

  std::unique_ptr<desktop_session::Session> session;
  if (!here) {
    auto started = desktop_session::Session::start();
    if (!started) {
      std::fprintf(stderr, "the private desktop did not start: %s\n", started.error().c_str());
      return 1;
    }
    session = std::move(*started);
    session->enter();
    const auto rc = session->home() / "quiet-openbox.xml";
    std::ofstream(rc) << kQuietOpenbox;
    (void)session->launch({"openbox", "--replace", "--config-file", rc.string()});
    for (int i = 0; i < 100 && !alt_space_free(); ++i) std::this_thread::sleep_for(50ms);
    if (!alt_space_free()) std::printf("the window manager still holds Alt+Space after 5 s\n");
  }
  // The demo's own settings folder: the user's saved shortcuts are not touched.
  const auto settings = std::filesystem::temp_directory_path() / ("korvel-hotkeys-demo-" + std::to_string(::getpid()));
  ::setenv("XDG_CONFIG_HOME", settings.c_str(), 1);

  shell::Context context;
  context.config.identifier = "korvel-hotkeys-demo";
  shell::App app(context);
  shortcut_registry::load_store(app);
  std::mutex print;
  std::atomic<int> workspace_events{0};
  for (const char* name : kEvents) {
    app.listen(name, [&, name](const shell::Event& e) {
      std::lock_guard lock(print);
      std::printf("event %s %s\n", name, e.payload.c_str());
      std::fflush(stdout);
      if (std::string_view(name) == "toggle-workspace") ++workspace_events;
    });
  }
  if (auto started = hotkeys_windows::spawn_threads(app); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  while (!hotkeys_windows_registered::input_thread_running()) std::this_thread::sleep_for(5ms);
  for (const auto& [id, binding] : binds) {
    auto changed = hotkeys_windows::apply_binding_change(app, id, binding);
    std::printf("bind %s: %s\n", id.c_str(), changed ? "done" : changed.error().c_str());
  }
  std::this_thread::sleep_for(100ms);  // the start pass runs on the input thread's first tick
  {
    std::lock_guard lock(print);
    std::printf("display %s\n", std::getenv("DISPLAY"));
    for (const auto& [id, entry] : hotkeys_windows_registered::registered())
      std::printf("grabbed %s (hot key %d)\n", hotkeys_windows_registered::binding_label(entry.binding, 0).c_str(), id);
    if (auto status = lib::shortcut_registration_status().get()) std::printf("status: %s\n", status->c_str());
    std::printf("other shortcuts of modifiers only, holds and double taps are not grabbed (they need the key hook)\n");
    if (!automatic)
      std::printf(here ? "press a grabbed shortcut; Ctrl+C ends\n"
                       : "press one with: DISPLAY=%s xdotool key alt+space   (Ctrl+C ends)\n",
                  std::getenv("DISPLAY"));
    std::fflush(stdout);
  }
  int code = 0;
  if (automatic) {
    const std::string line = std::string("DISPLAY=") + std::getenv("DISPLAY") + " xdotool key alt+space";
    std::printf("pressing Alt+Space: %s\n", line.c_str());
    std::fflush(stdout);
    if (std::system(line.c_str()) != 0) code = 1;
    for (int i = 0; i < 200 && workspace_events == 0; ++i) std::this_thread::sleep_for(20ms);
    if (workspace_events == 0) {
      std::printf("no event arrived\n");
      code = 1;
    }
  } else {
    while (!interrupted) std::this_thread::sleep_for(50ms);
  }
  hotkeys_windows::stop_threads();
  std::filesystem::remove_all(settings);
  return code;
}
