#include "app_lib/windows_browser/open_url.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/web_browser_windows/installed.hpp"
#include "app_lib/windows_browser/browser_programs.hpp"
#include "app_lib/windows_browser/one_line.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "base/log.hpp"

namespace app_lib::windows_browser {

namespace fs = std::filesystem;
namespace kb = companion_core::korvel_browser;
using platform::desktop::Desktop;

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(100);
constexpr auto kLateAfter = std::chrono::milliseconds(1200);
constexpr auto kGiveUpAfter = std::chrono::seconds(6);

// Whether a process image is the browser `program` starts: the same catalogue browser, else the
// same file name (a launcher script and the program it runs share it: /usr/bin/chromium and
// /usr/lib/chromium/chromium).
bool same_browser(const std::string& image, const std::string& program) {
  const auto* a = kb::browser_for_executable(image);
  const auto* b = kb::browser_for_executable(program);
  if (a != nullptr || b != nullptr) return a == b;
  return fs::path(image).filename() == fs::path(program).filename();
}

std::expected<std::vector<BrowserWindow>, std::string> browser_windows(Desktop& desktop, const std::string& program) {
  auto listed = windows_desktop_windows::list_windows(desktop);
  if (!listed) return std::unexpected(listed.error());
  std::vector<BrowserWindow> out;
  for (const auto& w : *listed) {
    auto image = desktop.process_image_path(w.pid);
    if (image && same_browser(*image, program)) out.push_back({w.hwnd, w.title, w.is_foreground});
  }
  return out;
}

}  // namespace

std::optional<Recognised> classify_opened_window(const std::vector<BrowserWindow>& before,
                                                 const std::vector<BrowserWindow>& now, bool late) {
  auto was = [&](const BrowserWindow& w) -> const BrowserWindow* {
    for (const auto& b : before)
      if (b.handle == w.handle) return &b;
    return nullptr;
  };
  for (const auto& w : now)
    if (was(w) == nullptr) return Recognised{OpenedAs::window, w.handle};
  for (const auto& w : now)
    if (const auto* b = was(w); w.foreground && b != nullptr && b->title != w.title)
      return Recognised{OpenedAs::tab, w.handle};
  if (late)
    for (const auto& w : now)
      if (w.foreground) return Recognised{OpenedAs::tab, w.handle};
  return std::nullopt;
}

std::optional<Recognised> classify_framed_window(const std::vector<BrowserWindow>& before,
                                                 const std::vector<BrowserWindow>& now, bool late) {
  for (const auto& w : now)
    if (std::none_of(before.begin(), before.end(), [&w](const BrowserWindow& b) { return b.handle == w.handle; }))
      return Recognised{OpenedAs::window, w.handle};
  if (late)
    for (const auto& w : now)
      if (w.foreground) return Recognised{OpenedAs::tab, w.handle};
  return std::nullopt;
}

std::expected<void, std::string> open_url_with(const std::string& url, const std::optional<std::string>& program,
                                               const shell::UrlOpener& opener) {
  if (!program) return opener(url, std::nullopt);
  std::string escaped;
  for (char c : url) {
    if (c == '\\') escaped += "%5C";
    else escaped += c;
  }
  return opener(escaped, program);
}

std::string program_display_name(const std::string& exe) {
  if (const auto* row = kb::browser_for_executable(exe)) return std::string(row->app_name);
  return one_line_text(fs::path(exe).filename().string());
}

std::expected<OpenedBrowser, std::string> open_in_browser(const std::string& url,
                                                          const std::optional<std::string>& program_given,
                                                          Desktop& desktop, const shell::UrlOpener& opener) {
  return open_in_browser(url, std::nullopt, program_given, desktop, opener);
}

std::expected<OpenedBrowser, std::string> open_in_browser(const std::string& url,
                                                          const std::optional<platform::desktop::Rect>& frame,
                                                          const std::optional<std::string>& program_given,
                                                          Desktop& desktop, const shell::UrlOpener& opener) {
  const std::optional<std::string> program = program_given ? program_given : default_browser_exe();
  if (!program) {
    if (auto opened = open_url_with(url, std::nullopt, opener); !opened) return std::unexpected(opened.error());
    base::log::warn("app_lib::windows_browser", "browser: no https association is set, so {} was opened unplaced", url);
    return OpenedBrowser{"the default browser", 0, OpenedAs::undetermined, false};
  }
  OpenedBrowser result{program_display_name(*program), 0, OpenedAs::undetermined, false};
  const auto before = browser_windows(desktop, *program).value_or(std::vector<BrowserWindow>{});
  if (auto opened = open_url_with(url, program, opener); !opened) return std::unexpected(opened.error());
  const auto start = desktop.now();
  for (;;) {
    auto now = browser_windows(desktop, *program);
    if (!now) break;
    const auto elapsed = desktop.now() - start;
    auto seen = frame ? classify_framed_window(before, *now, elapsed >= kLateAfter)
                      : classify_opened_window(before, *now, elapsed >= kLateAfter);
    if (seen) {
      result.opened_as = seen->opened_as;
      result.window = seen->window;
      break;
    }
    if (elapsed >= kGiveUpAfter) break;
    desktop.sleep_for(kPollEvery);
  }
  if (frame && result.opened_as == OpenedAs::window) {
    if (auto moved = move_window_to_frame(desktop, result.window, *frame); moved)
      result.placed = true;
    else
      base::log::warn("app_lib::windows_browser", "browser: opened {} but could not place it: {}", result.name, moved.error());
  }
  return result;
}

std::expected<void, std::string> move_window_to_frame(Desktop& desktop, platform::desktop::WindowHandle window,
                                                      platform::desktop::Rect frame) {
  if (frame.empty()) return std::unexpected(std::string("could not move the window: the frame is empty"));
  if (auto facts = desktop.window_facts(window); facts && facts->iconic)
    (void)windows_desktop_control::restore_without_activating(desktop, window);
  if (!desktop.set_frame(window, frame))
    return std::unexpected(std::string("could not move the window: the window manager did not take the request"));
  return {};
}

std::optional<platform::desktop::Rect> restored_frame(Desktop& desktop, platform::desktop::WindowHandle window) {
  auto facts = desktop.window_facts(window);
  if (!facts || !facts->restored || facts->restored->empty()) return std::nullopt;
  return facts->restored;
}

std::optional<std::string> placement_note(const OpenedBrowser& opened, bool frame_requested) {
  if (!frame_requested || opened.placed) return std::nullopt;
  switch (opened.opened_as) {
    case OpenedAs::tab: return "it opened as a tab in your existing " + opened.name + " window, which was not moved";
    case OpenedAs::window: return "it opened in a new " + opened.name + " window that could not be placed";
    case OpenedAs::undetermined:
      return "it opened, but no " + opened.name + " window could be told apart, so none was moved";
  }
  return std::nullopt;
}

std::expected<bool, std::string> open_with_catalogue_browser(const kb::BrowserDescriptor& row, const std::string& url,
                                                             const std::vector<fs::path>& roots, Desktop& desktop,
                                                             const shell::UrlOpener& opener) {
  auto exe = candidate_exe_paths(row, roots);
  if (!exe) return false;
  auto opened = open_in_browser(url, exe->string(), desktop, opener);
  if (!opened) return std::unexpected(opened.error());
  return true;
}

std::expected<OpenLinkOutcome, std::string> open_link_in_browser(const std::string& url,
                                                                 const std::optional<std::string>& browser_name,
                                                                 Desktop& desktop, const shell::UrlOpener& opener) {
  return open_link_in_browser(url, browser_name, std::nullopt, desktop, opener);
}

std::expected<OpenLinkOutcome, std::string> open_link_in_browser(const std::string& url,
                                                                 const std::optional<std::string>& browser_name,
                                                                 const std::optional<platform::desktop::Rect>& frame,
                                                                 Desktop& desktop, const shell::UrlOpener& opener) {
  std::optional<std::string> program;
  if (browser_name) {
    auto found = web_browser_windows::find_installed_browser(*browser_name);
    if (!found) return std::unexpected(found.error());
    program = found->exe;
  }
  auto opened = open_in_browser(url, frame, program, desktop, opener);
  if (!opened) return std::unexpected(opened.error());
  auto outcome = link_outcome(*opened, desktop);
  outcome.note = placement_note(*opened, frame.has_value());
  return outcome;
}

OpenLinkOutcome link_outcome(const OpenedBrowser& opened, Desktop& desktop) {
  OpenLinkOutcome outcome{opened.name, std::nullopt, std::nullopt, opened.placed};
  if (opened.opened_as != OpenedAs::undetermined) {
    outcome.window_id = windows_desktop_control::window_id_of_handle(desktop, opened.window);
    outcome.opened_as = opened.opened_as == OpenedAs::tab ? "tab" : "window";
  }
  return outcome;
}

}  // namespace app_lib::windows_browser
