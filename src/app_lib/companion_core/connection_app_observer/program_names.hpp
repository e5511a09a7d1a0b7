#pragma once
// Programs named for people and agents: the name a program's desktop entry gives it (the
// counterpart here of an executable's file description), cached per path for the life of the
// process, and the display name of a program, a catalogue browser's full name first.
// Which catalogue browser a path is: korvel_browser::browser_for_executable; a process's command
// line: korvel_browser::host_peer_windows::process_command_line; one-line text:
// windows_browser::one_line_text.
//
// Thread contract: callable from any thread; they read files (call them off the runtime's
// workers). The cache's lock is held for one lookup or one store, never while entries are read.
#include <string>

#include "app_lib/web_browser_windows/installed.hpp"

namespace app_lib::companion_core::connection_app_observer {

// The Name= of the desktop entry whose Exec= program is this path (the same file, else the same
// file name), or the path itself (invalid UTF-8 replaced) when no entry names it.
std::string exe_file_description(const std::string& path);
std::string exe_file_description_in(const std::string& path, const web_browser_windows::EntryFolders& folders);
// The catalogue browser's full name ("Google Chrome") for a browser's program, else the
// program's description on one line.
std::string app_display_name(const std::string& path);

}  // namespace app_lib::companion_core::connection_app_observer
