#pragma once
// The top-level application windows of the user's desktop under window ids that agents quote back
// ("4312:2": the process id and the process's window number), the window filter, the own-program
// test and the small vocabulary of processes and applications.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/desktop.hpp"

namespace app_lib::windows_desktop_windows {

using platform::desktop::Desktop;
using platform::desktop::Rect;
using platform::desktop::WindowHandle;

struct ListedWindow {
  std::string app_name;
  std::string title;
  WindowHandle hwnd = 0;
  Rect rect;
  std::uint32_t pid = 0;
  std::uint32_t window_number = 0;
  bool is_foreground = false;
  bool is_minimized = false;
  friend bool operator==(const ListedWindow&, const ListedWindow&) = default;
};

// The window list, topmost first, read afresh (numbering kept with the desktop). The only error is
// the enumeration's: "could not enumerate windows: " and the reason.
std::expected<std::vector<ListedWindow>, std::string> list_windows(Desktop& desktop);

// Gives each (pid, handle) of `current` its window number, pruning pairs whose window is gone
// (`exists` false and not current) and forgetting the counter of a process with no numbered window
// left. Under the numbering's lock.
std::vector<std::uint32_t> assign_window_numbers(platform::desktop::WindowNumbering& numbering,
                                                 const std::vector<std::pair<std::uint32_t, WindowHandle>>& current,
                                                 const std::function<bool(WindowHandle)>& exists);

// The window's title; empty when untitled or gone.
std::string window_title(Desktop& desktop, WindowHandle window);

// The application-name part of the own-program test: exactly "korvel-desktop", or beginning with
// "Korvel".
bool is_own_app_name(std::string_view name);
// The own-program test: this process, or an own application name.
bool is_own_program(std::uint32_t pid, std::optional<std::string_view> app_name);

// The file stem of a path ("app" for /opt/App/app.exe), or the whole text when it has none.
std::string file_stem(std::string_view path);
// The standard name of a UI Automation control type id (50033 "Pane"), else "ControlType" and the id.
std::string control_type_name(int id);
// The normalised application argument: trimmed, lower-cased; absent, empty or "current app" give
// "frontmost".
std::string app_target_word(std::optional<std::string_view> text);

struct ProcessEntry {
  std::string app_name;
  std::string image_path;
  std::uint32_t pid = 0;
  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};
// One entry per process in the order of its topmost window; processes whose image cannot be read
// are left out.
std::vector<ProcessEntry> processes_of_windows(Desktop& desktop, const std::vector<ListedWindow>& windows);
// The first entry that is not this program.
std::optional<ProcessEntry> first_external_app(const std::vector<ProcessEntry>& entries);

// The program whose window covers the centre of a rectangle, when it is not the target's process:
// its application name ("another window" when it cannot be read); none when the point is not
// finite, no window is there, or the window there is the target's.
std::optional<std::string> covering_app_at(Desktop& desktop, std::uint32_t target_pid, double x, double y, double width,
                                           double height);
// The topmost shown window whose frame holds the point; none when none does.
std::optional<WindowHandle> window_at(Desktop& desktop, std::int32_t x, std::int32_t y);
struct WindowUnderPoint {
  WindowHandle window = 0;
  std::uint32_t pid = 0;
};
// The top-level window under a screen point and its process; "no window is under that point" or
// "the window under that point has no process".
std::expected<WindowUnderPoint, std::string> process_under_point(Desktop& desktop, std::int32_t x, std::int32_t y);

// The earliest-started running process of an executable: its file name equal to `file_name` and
// its full path equal to `image_path` ignoring ASCII case. (start time in clock ticks since boot,
// pid); none when none runs.
std::optional<std::pair<std::uint64_t, std::uint32_t>> earliest_process_of_image(std::string_view file_name,
                                                                                 std::string_view image_path,
                                                                                 const std::string& proc_root = "/proc");

// ---- applications of windows ----
// An installed application as its launcher entry describes it: its id and, for a plain program
// started without arguments, the executable's path.
struct AppShortcutTarget {
  std::string app_id;
  std::optional<std::string> exe_path;
};
struct ProcessFacts {
  std::optional<std::string> window_app_id;
  std::optional<std::string> process_app_id;
  std::optional<std::string> image_path;
};
// The process runs the application: by its id (ASCII case ignored), or by the same executable
// name run from the entry's folder or a folder below it.
bool app_matches_process(const AppShortcutTarget& target, const ProcessFacts& facts);
// An executable registered for a coding app: a lower-case folder prefix and executable name.
struct AppExecutableSpec {
  std::string folder_prefix;
  std::string file_name;
};
// The image path (separators made "\\", lower-cased) begins with the folder prefix and ends with
// the file name as its last component.
bool path_matches_spec(std::string_view image_path, const AppExecutableSpec& spec);
// False exactly when the path's file stem is "firefox" (ASCII case ignored).
bool is_not_firefox(std::string_view path);

}  // namespace app_lib::windows_desktop_windows
