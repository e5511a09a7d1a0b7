#pragma once
// What an installed application (a desktop entry of the installed list, by its id) starts: the
// program of its Exec line when that line runs the program with no arguments of its own (field
// codes for files and addresses do not count). A launcher with arguments ("flatpak run …",
// "env X=1 app") names no program. The windows and running state of an application are read by
// the installed-app list's own routines (windows_desktop_windows).
//
// Thread contract: blocking (it reads the entry files); callers on the runtime use the blocking
// pool.
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/windows_desktop_windows/installed_apps.hpp"

namespace app_lib::windows_com {

struct AppTarget {
  std::string app_id;
  std::optional<std::string> exe;  // the program's full path
  friend bool operator==(const AppTarget&, const AppTarget&) = default;
};

// Never fails: an id that is not installed, or an entry whose program cannot be found, leaves
// `exe` empty.
AppTarget resolve_app(const windows_desktop_windows::AppServices& services, std::string_view app_id);

}  // namespace app_lib::windows_com
