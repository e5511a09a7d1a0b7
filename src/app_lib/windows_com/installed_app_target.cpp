#include "app_lib/windows_com/installed_app_target.hpp"

#include "base/process/process.hpp"

namespace app_lib::windows_com {

AppTarget resolve_app(const windows_desktop_windows::AppServices& services, std::string_view app_id) {
  AppTarget target{std::string(app_id), std::nullopt};
  auto installed = windows_desktop_windows::installed_entry(services, app_id);
  if (!installed || !installed->entry.exec) return target;
  const auto& entry = installed->entry;
  auto args = platform::desktop::exec_arguments(*entry.exec, entry.name, entry.icon.value_or(""),
                                                installed->path.string());
  if (!args || args->size() != 1) return target;
  // A name with a "/" is taken as it is; a bare name is looked for on PATH.
  if (auto found = base::process::find_program(args->front())) target.exe = found->string();
  return target;
}

}  // namespace app_lib::windows_com
