#pragma once
// Browser programs on this desktop: the program of a desktop entry's command line, the default
// browser's program, and the installed program of a catalogue browser.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::companion_core::korvel_browser {
struct BrowserDescriptor;
}

namespace app_lib::windows_browser {

// The program of a command line ("/usr/bin/chromium %U", "\"/opt/My Browser/run\" --new"): the
// text between a leading double quote and the next one, else the first word. None when empty
// or when the quote is not closed.
std::optional<std::string> exe_from_command(std::string_view command);

// Whether a program runs its application inside a package sandbox (flatpak, snap).
bool is_packaged_launcher(const std::filesystem::path& exe);

// The default browser's desktop entry id: the https handler of the mimeapps.list files, else
// the one `xdg-settings get default-web-browser` names.
std::optional<std::string> default_browser_entry();
// The default browser's program for https links, or none.
std::optional<std::string> default_browser_exe();

// Where browsers' programs are looked for: the file-system root.
std::vector<std::filesystem::path> install_roots();
// The first installed program of a catalogue browser under the roots (each of its Linux
// programs, in order, placed under each root), or none.
std::optional<std::filesystem::path> candidate_exe_paths(const companion_core::korvel_browser::BrowserDescriptor& row,
                                                         const std::vector<std::filesystem::path>& roots);

}  // namespace app_lib::windows_browser
