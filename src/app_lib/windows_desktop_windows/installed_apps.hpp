#pragma once
// The installed applications (the desktop's application entries) under ids agents can quote
// back, kept for 5 seconds; opening one of them by its id; and the preview of an application
// (its name, identifier and icon) that the web UI shows for a hint, a running program or the
// application in front.
//
// Threads: every operation blocks its caller (file system and window list); callers on the
// asynchronous runtime run them on the blocking pool. The list's cache is process-wide behind
// its own lock, held only to read or replace it; two callers may read the folders at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_lib/desktop_paths/open_reveal.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "platform/desktop/desktop_entries.hpp"

namespace app_lib::windows_desktop_windows {

// One installed application: its menu name and its desktop-file id ("org.xfce.mousepad.desktop").
struct InstalledApp {
  std::string name;
  std::string app_id;
  friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

// What the application list works with; tests give their own.
struct AppServices {
  std::function<platform::desktop::XdgFolders()> folders = &platform::desktop::XdgFolders::from_environment;
  desktop_paths::Launcher launcher;  // starts an application's argument vector, detached
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  static AppServices system();
};

// The list, from the cache when it was read fewer than 5 whole seconds ago. Never empty-handed
// by error here: a folder that cannot be read gives fewer entries.
std::expected<std::vector<InstalledApp>, std::string> installed_apps(const AppServices& services);
// Forgets the cached list (tests).
void clear_installed_apps_cache();
// The entry of an installed id (ASCII case ignored), with its file and keys.
std::expected<platform::desktop::InstalledEntry, std::string> installed_entry(const AppServices& services,
                                                                             std::string_view app_id);
// Starts the installed application of that id (ASCII case ignored) from its Exec arguments; its
// name. "no installed app has the id X", "the shell could not launch NAME (code N)" or the Exec
// value's error.
std::expected<std::string, std::string> open_installed_app(const AppServices& services, std::string_view app_id);

// ---- previews ----
std::vector<ProcessEntry> running_apps(Desktop& desktop);
// The lower-cased name, or the image's file stem, equals the (lower-case) word.
bool process_matches_word(const ProcessEntry& entry, std::string_view word);

// Which application a preview shows, and where its icon comes from (an icon file path).
struct PreviewCandidate {
  std::string app_name;
  std::string bundle;
  std::string icon_source;
  friend bool operator==(const PreviewCandidate&, const PreviewCandidate&) = default;
};
// "Korvel is not an external application preview" for this program; otherwise the process's
// name, its executable's stem and the icon of the installed entry that runs it (the executable
// path when none does).
std::expected<PreviewCandidate, std::string> preview_of_process(const AppServices& services, const ProcessEntry& entry);

// The application an execution last acted on, as the desktop actions recorded it.
struct TargetProcess {
  std::int32_t pid = 0;
  std::optional<std::string> image_path;
  friend bool operator==(const TargetProcess&, const TargetProcess&) = default;
};
using ExecutionTarget = std::variant<std::monostate, std::string, TargetProcess>;

// The preview of a hint: "frontmost" (also absent, empty or "current app") is the execution's
// target, else the foreground window's program, else (this program in front) the first other
// program in window order; another hint names a running program or an installed application.
// "application icon could not be resolved" for a path-like hint or nothing found.
std::expected<PreviewCandidate, std::string> app_icon_and_preview(Desktop& desktop, const AppServices& services,
                                                                  std::optional<std::string_view> hint,
                                                                  std::string_view own_identifier,
                                                                  const ExecutionTarget& target);

// "data:image/png;base64,..." of a PNG icon file of at most 64 by 64 pixels; none otherwise.
std::optional<std::string> icon_data_url(const std::string& icon_path);

}  // namespace app_lib::windows_desktop_windows
