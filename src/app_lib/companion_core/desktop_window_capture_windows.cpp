#include "app_lib/companion_core/desktop_window_capture_windows.hpp"

#include <fmt/format.h>

#include "app_lib/windows_desktop_filter.hpp"
#include "app_lib/windows_desktop_windows.hpp"

namespace app_lib::companion_core::desktop_window_capture_windows {

// An owned window is left out unless it is a dialog of its owner: on X11 a dialog (a Save As
// transient for its editor) is a window of its own that the user answers, not a part of the
// owner's accessibility tree.
bool is_app_window(const WindowFacts& f) {
  return f.visible && !f.tool_window && !f.no_activate && (!f.owned || f.dialog) &&
         !windows_desktop_filter::is_shell_window(f) && !f.title.empty();
}

bool is_shown_app_window(const WindowFacts& f) { return is_app_window(f) && !f.cloaked.value_or(false); }

std::optional<bool> window_on_screen(const WindowFacts& facts, bool minimized,
                                     const std::vector<platform::desktop::Monitor>& monitors) {
  if (!facts.visible || !facts.frame) return false;
  bool on_monitor = false;
  for (const auto& m : monitors) {
    if (facts.frame->left < m.frame.right && m.frame.left < facts.frame->right && facts.frame->top < m.frame.bottom &&
        m.frame.top < facts.frame->bottom) {
      on_monitor = true;
    }
  }
  if (!on_monitor) return false;
  if (facts.cloaked) return !minimized && !*facts.cloaked;
  if (!minimized) return std::nullopt;
  return false;
}

std::optional<CaptureWindowRecord> capture_window_record(WindowHandle window, const WindowFacts& facts,
                                                         std::uint32_t own_pid,
                                                         const std::vector<platform::desktop::Monitor>& monitors) {
  if (facts.iconic) return std::nullopt;
  auto shown = window_on_screen(facts, facts.iconic, monitors);
  if (!shown.value_or(facts.visible)) return std::nullopt;
  if (facts.pid == 0 || !facts.frame) return std::nullopt;
  CaptureWindowRecord r;
  const auto& f = *facts.frame;
  r.x = f.left;
  r.y = f.top;
  r.width = static_cast<double>(static_cast<std::int64_t>(f.right) - f.left);
  r.height = static_cast<double>(static_cast<std::int64_t>(f.bottom) - f.top);
  r.pid = facts.pid;
  r.handle = static_cast<std::uint32_t>(window);
  r.excluded = facts.click_through || facts.pid == own_pid || facts.class_name == "tooltips_class32";
  r.listed = is_shown_app_window(facts);
  return r;
}

std::expected<std::string, std::string> window_listing(Desktop& desktop) {
  auto windows = windows_desktop_windows::list_windows(desktop);
  if (!windows) return std::unexpected(windows.error());
  auto monitors = desktop.monitors();
  std::vector<WindowHandle> handles;
  for (const auto& w : *windows) handles.push_back(w.hwnd);
  auto facts = desktop.window_facts(handles);
  std::string out;
  for (std::size_t i = 0; i < windows->size(); ++i) {
    const auto& w = (*windows)[i];
    std::optional<bool> on_screen = false;
    if (i < facts.size() && facts[i]) on_screen = window_on_screen(*facts[i], w.is_minimized, monitors);
    fmt::format_to(std::back_inserter(out), "{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t\t{}\tfalse\ttrue\n", w.pid,
                   w.window_number, w.app_name, w.title, w.rect.left, w.rect.top,
                   static_cast<std::int64_t>(w.rect.right) - w.rect.left,
                   static_cast<std::int64_t>(w.rect.bottom) - w.rect.top, w.is_foreground, w.is_minimized,
                   on_screen ? (*on_screen ? "true" : "false") : "");
  }
  return out;
}

}  // namespace app_lib::companion_core::desktop_window_capture_windows
