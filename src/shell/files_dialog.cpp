#include "shell/files_dialog.hpp"

#include "base/log.hpp"
#include "shell/app.hpp"

namespace shell {

std::vector<std::filesystem::path> pick_files(App& app, const DialogRequest& request, bool multiple) {
  auto dialog = app.try_state<FilesDialog>();
  if (!dialog || !dialog->pick) {
    auto one = app.pick(request);
    if (!one) return {};
    return {std::move(*one)};
  }
  try {
    return dialog->pick(request, multiple);
  } catch (const std::exception& e) {
    base::log::error("shell", "shell: dialog failed: {}", e.what());
    return {};
  }
}

}  // namespace shell
