#include "shell/zenity_dialog.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/process/capture.hpp"
#include "base/process/process.hpp"
#include "base/text/uuid.hpp"
#include "shell/app.hpp"
#include "shell/files_dialog.hpp"

namespace shell::zenity_dialog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "shell";
// The dialog's exit code when the user cancels or closes it.
constexpr int kCancelled = 1;

// "NAME | *.a *.A ...": the dialog reads the label up to the first '|' and the patterns after it,
// parted by spaces, so neither may carry those characters. Extensions come normalised (letters
// and digits); any other is left out.
std::optional<std::string> filter_argument(const FileFilter& filter) {
  std::string patterns;
  for (const auto& extension : filter.extensions) {
    if (extension.empty() || extension.find_first_of(" |*?[]\\/") != std::string::npos) continue;
    std::string upper = extension;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The chooser's patterns match letter case exactly.
    patterns += fmt::format(" *.{}", extension);
    if (upper != extension) patterns += fmt::format(" *.{}", upper);
  }
  if (patterns.empty()) return std::nullopt;
  std::string name = filter.name;
  for (char& c : name)
    if (c == '|') c = ' ';
  return fmt::format("--file-filter={} |{}", name, patterns);
}

std::string separator_for_run() {
  // Unguessable, so no chosen file's name can contain it.
  auto uuid = base::text::random_uuid();
  if (!uuid) throw std::runtime_error("the file dialog could not get random bytes");
  return "\n" + uuid->canonical() + "\n";
}

fs::path home_folder() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? fs::path(home) : fs::path("/");
}

}  // namespace

std::vector<std::string> arguments(const DialogRequest& request, bool multiple, std::string_view separator,
                                   std::optional<std::uint64_t> parent, const fs::path& save_folder) {
  std::vector<std::string> args{"--file-selection"};
  if (!request.title.empty()) args.push_back("--title=" + request.title);
  switch (request.kind) {
    case DialogRequest::Kind::PickFolder:
      args.emplace_back("--directory");
      if (request.default_path && !request.default_path->empty())
        args.push_back("--filename=" + (*request.default_path / "").string());
      break;
    case DialogRequest::Kind::OpenFile:
      if (multiple) args.emplace_back("--multiple");
      // A folder given opens the dialog in it (a trailing slash); a file is selected.
      if (request.default_path && !request.default_path->empty()) {
        std::error_code ec;
        const bool folder = fs::is_directory(*request.default_path, ec);
        args.push_back("--filename=" + (folder ? *request.default_path / "" : *request.default_path).string());
      }
      break;
    case DialogRequest::Kind::SaveFile:
      args.emplace_back("--save");
      args.emplace_back("--confirm-overwrite");
      {
        // A suggested name is only a name: any folder part in it is not followed, and the
        // dialog opens in the save folder.
        fs::path name = request.default_path ? request.default_path->filename() : fs::path();
        if (name == "." || name == "..") name.clear();
        args.push_back("--filename=" + (save_folder / name).string());
      }
      break;
  }
  for (const auto& filter : request.filters)
    if (auto argument = filter_argument(filter)) args.push_back(std::move(*argument));
  args.push_back(fmt::format("--separator={}", separator));
  if (parent) {
    args.push_back(fmt::format("--attach={}", *parent));
    args.emplace_back("--modal");
  }
  return args;
}

std::vector<fs::path> chosen_paths(std::string_view output, std::string_view separator) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  std::vector<fs::path> paths;
  auto take = [&](std::string_view piece) {
    if (!piece.empty() && piece.front() == '/') paths.emplace_back(std::string(piece));
  };
  if (separator.empty()) {
    take(output);
    return paths;
  }
  for (std::size_t start = 0;;) {
    const std::size_t at = output.find(separator, start);
    if (at == std::string_view::npos) {
      take(output.substr(start));
      break;
    }
    take(output.substr(start, at - start));
    start = at + separator.size();
  }
  return paths;
}

std::vector<fs::path> run(const Options& options, const DialogRequest& request, bool multiple) {
  std::optional<std::uint64_t> parent;
  if (options.native_window && request.parent_window) parent = options.native_window(*request.parent_window);
  const std::string separator = separator_for_run();
  base::process::Command cmd({options.program.string()});
  for (auto& a : arguments(request, multiple, separator, parent, options.save_folder.value_or(home_folder())))
    cmd.arg(std::move(a));
  // The user may take as long as they like: no time limit.
  auto ran = base::process::run_and_capture(cmd);
  if (!ran) throw std::runtime_error(fmt::format("the file dialog could not start: {}", ran.error()));
  if (ran->status.code == kCancelled) return {};
  if (!ran->status.success()) {
    // Its last line of standard error says why; the ones before are mostly toolkit warnings.
    std::string_view err = ran->err;
    while (err.ends_with('\n')) err.remove_suffix(1);
    if (const auto nl = err.rfind('\n'); nl != std::string_view::npos) err.remove_prefix(nl + 1);
    throw std::runtime_error(fmt::format("the file dialog ended with {}: {}", ran->status.to_string(), err));
  }
  if (ran->truncated) throw std::runtime_error("the file dialog's answer was too long");
  return chosen_paths(ran->out, separator);
}

bool install(App& app, Options options) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    base::log::info(kLog, "shell: no display; the file dialogs answer as cancelled");
    return false;
  }
  const bool found = options.program.has_parent_path() ? fs::exists(options.program)
                                                       : base::process::find_program(options.program.string()).has_value();
  if (!found) {
    base::log::warn(kLog, "shell: {} is not installed; the file dialogs answer as cancelled", options.program.string());
    return false;
  }
  auto shared = std::make_shared<const Options>(std::move(options));
  app.set_dialog_picker([shared](const DialogRequest& request) -> std::optional<fs::path> {
    auto chosen = run(*shared, request, false);
    if (chosen.empty()) return std::nullopt;
    return std::move(chosen.front());
  });
  (void)app.manage(std::make_shared<FilesDialog>(
      FilesDialog{[shared](const DialogRequest& request, bool multiple) { return run(*shared, request, multiple); }}));
  return true;
}

}  // namespace shell::zenity_dialog
