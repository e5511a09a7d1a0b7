// What scripts/desktop shows: the program's desktop logic on a real desktop. It starts a private
// desktop session (Xvfb, openbox, a session bus, the accessibility bus), opens Debian's mousepad and
// a small GTK window in it, then lists the windows as agents see them, focuses mousepad by its
// window id, and reads the displays, the pointer and the keyboard target.
//   korvel-desktop-demo             a private session (ended when the demo ends)
//   korvel-desktop-demo --here      the desktop named by DISPLAY, read only (nothing is focused)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "platform/desktop/x11.hpp"
#include "../desktop/session.hpp"

namespace {

using namespace app_lib;
using namespace std::chrono_literals;
namespace snapshot = app_lib::companion_core::desktop_snapshot;

void show_keyboard_target(platform::desktop::Desktop& d) {
  auto field = windows_ui_automation::read_focused_field(d);
  std::printf("  keyboard target: %s\n", field ? windows_ui_automation::to_json(*field).dump().c_str() : field.error().c_str());
}

void focus(platform::desktop::Desktop& d, const windows_desktop_windows::ListedWindow& w) {
  const auto id = windows_desktop_control::window_id_text(w);
  std::printf("\nfocus_window %s (%s, \"%s\")...\n", id.c_str(), w.app_name.c_str(), w.title.c_str());
  auto focused = windows_desktop_control::focus_window_by_id(d, id);
  std::printf("  %s\n", focused ? ("focused; its window id is " + *focused).c_str() : focused.error().c_str());
  std::printf("  the foreground window is now %s\n", d.foreground_window() == w.hwnd ? "that window" : "another window");
  show_keyboard_target(d);
}

void show(platform::desktop::Desktop& d) {
  std::printf("\ndisplays (get_screens):\n");
  for (const auto& s : snapshot::current_screens(d)) std::printf("  %s\n", snapshot::serialize_screen(s).dump().c_str());
  std::printf("\npointer (get_cursor):\n  %s\n", snapshot::cursor_snapshot(d).dump().c_str());
  std::printf("\nwindows, as agents see them:\n");
  auto windows = snapshot::list_desktop_windows(d);
  if (!windows) {
    std::printf("  %s\n", windows.error().c_str());
    return;
  }
  for (const auto& w : *windows) std::printf("  %s\n", snapshot::serialize_window(w).dump().c_str());
  std::printf("\n");
  show_keyboard_target(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--here") {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) {
      std::fprintf(stderr, "DISPLAY is not set\n");
      return 1;
    }
    auto d = platform::desktop::open_x11(display);
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().c_str());
      return 1;
    }
    show(**d);
    return 0;
  }
  std::printf("starting a private desktop (Xvfb, openbox, session bus, accessibility bus)...\n");
  auto session = desktop_session::Session::start();
  if (!session) {
    std::fprintf(stderr, "the private desktop could not start: %s\n", session.error().c_str());
    return 1;
  }
  (*session)->enter();
  std::printf("  display %s\n", (*session)->display().c_str());
  auto d = platform::desktop::open_x11((*session)->display());
  if (!d) return 1;
  auto notes = (*session)->home() / "notes.txt";
  std::ofstream(notes) << "Notes for the demo\n";
  std::printf("opening mousepad and a GTK window...\n");
  (void)(*session)->launch({"mousepad", notes.string()});
  if (argc > 1) (void)(*session)->launch({"/usr/bin/python3", argv[1], "entry"}, "ready");
  std::optional<windows_desktop_windows::ListedWindow> editor, probe;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !(editor && (probe || argc < 2)) && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    if (auto windows = windows_desktop_windows::list_windows(**d)) {
      for (const auto& w : *windows) {
        if (w.app_name == "Mousepad") editor = w;
        if (w.title == "Probe entry") probe = w;
      }
    }
  }
  if (!editor) {
    std::fprintf(stderr, "mousepad's window did not appear\n");
    return 1;
  }
  show(**d);
  if (probe) focus(**d, *probe);
  focus(**d, *editor);
  (void)(**d).move_pointer({200, 150});
  std::printf("\npointer moved (XTest) to 200,150: %s\n", snapshot::cursor_snapshot(**d).dump().c_str());
  std::printf("\nending the private desktop.\n");
  return 0;
}
