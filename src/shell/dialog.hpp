#pragma once
// Native dialogs, as an injectable picker.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct DialogRequest {
  enum class Kind { PickFolder, OpenFile, SaveFile };
  Kind kind = Kind::OpenFile;
  std::string title;
  std::optional<std::filesystem::path> default_path;
  std::vector<FileFilter> filters;
  std::optional<std::string> parent_window;  // label of the window the dialog belongs to
};

// Returns the chosen path, or nothing when the user cancelled.
using DialogPicker = std::function<std::optional<std::filesystem::path>(const DialogRequest&)>;

}  // namespace shell
