#pragma once
// The desktop's own file chooser (zenity, a GTK file chooser) behind the shell's dialogs: open
// one file or several, save, choose a folder. It is started from an argument vector; titles,
// folders and filters are arguments, and the chosen paths are read from its standard output.
// Running it blocks the calling thread until the user answers: call it from the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dialog.hpp"

namespace shell {

class App;

namespace zenity_dialog {

struct Options {
  std::filesystem::path program = "zenity";  // a bare name is searched on PATH
  // The X window of a shell window, so the dialog is transient for it; none: no parent.
  std::function<std::optional<std::uint64_t>(std::string_view label)> native_window;
  // The folder a suggested file name is saved in; none: the user's home ($HOME).
  std::optional<std::filesystem::path> save_folder;
};

// The dialog's arguments (after the program) for a request. `separator` parts several chosen
// files in the output; `parent` makes the dialog transient for that X window.
std::vector<std::string> arguments(const DialogRequest& request, bool multiple, std::string_view separator,
                                   std::optional<std::uint64_t> parent, const std::filesystem::path& save_folder);

// The chosen paths in the dialog's output (one line, several paths parted by `separator`).
// Empty and relative pieces are dropped: they were never a chosen file.
std::vector<std::filesystem::path> chosen_paths(std::string_view output, std::string_view separator);

// Shows the dialog and waits for the user: the chosen paths, none when cancelled. Throws
// std::runtime_error when the dialog cannot start or fails.
std::vector<std::filesystem::path> run(const Options& options, const DialogRequest& request, bool multiple);

// Makes the desktop's file chooser the application's dialog picker and files dialog when there
// is a display (DISPLAY) and the program is installed; false (logged) otherwise.
bool install(App& app, Options options = {});

}  // namespace zenity_dialog
}  // namespace shell
