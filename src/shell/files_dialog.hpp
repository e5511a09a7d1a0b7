#pragma once
// The open dialog for files the web UI attaches: single or several files. A desktop that offers
// one registers a FilesDialog with the application; without one the single-file picker answers.
#include <filesystem>
#include <functional>
#include <vector>

#include "shell/dialog.hpp"

namespace shell {

class App;

struct FilesDialog {
  // The chosen files in the dialog's order; none when the user cancelled.
  std::function<std::vector<std::filesystem::path>(const DialogRequest&, bool multiple)> pick;
};

// The registered FilesDialog's answer, else the single-file picker's file (none when cancelled).
std::vector<std::filesystem::path> pick_files(App& app, const DialogRequest& request, bool multiple);

}  // namespace shell
