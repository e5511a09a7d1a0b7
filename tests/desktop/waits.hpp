#pragma once
// Waits of the real-desktop tests: real applications take their own time to map a window or to
// update their accessibility tree, so these poll the real clock up to a limit.
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app_lib/windows_desktop_windows.hpp"
#include "peers/build_paths.hpp"
#include "peers/wait.hpp"
#include "platform/desktop/desktop.hpp"
#include "session.hpp"

namespace desktop_waits {

// Polls every 100 ms until the condition holds (true) or the limit passes (false).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return peers::poll_until(condition, limit);
}

// Asks for `window` to come to the front until it is the foreground window (true) or the limit
// of `eventually` passes (false).
inline bool bring_forward(platform::desktop::Desktop& d, platform::desktop::WindowHandle window) {
  return eventually([&] {
    if (d.foreground_window() == window) return true;
    d.request_foreground(window);
    return false;
  });
}

// The first listed window whose title begins with `prefix`.
inline std::optional<app_lib::windows_desktop_windows::ListedWindow> titled(platform::desktop::Desktop& d,
                                                                            std::string_view prefix) {
  auto windows = app_lib::windows_desktop_windows::list_windows(d);
  if (!windows) return std::nullopt;
  for (auto& w : *windows)
    if (w.title.starts_with(prefix)) return w;
  return std::nullopt;
}

// Starts the probe's GTK form (until it is ready) and Mousepad on a file `name` in the session's
// home holding `text`: the file's path, or why either did not start.
inline std::expected<std::filesystem::path, std::string> launch_form_and_editor(desktop_session::Session& s,
                                                                               const std::string& name,
                                                                               const std::string& text) {
  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  if (auto form = s.launch({"/usr/bin/python3", probe, "form"}, "ready"); !form) return std::unexpected(form.error());
  auto notes = s.home() / name;
  std::ofstream(notes) << text;
  if (auto editor = s.launch({"mousepad", notes.string()}); !editor) return std::unexpected(editor.error());
  return notes;
}

}  // namespace desktop_waits
