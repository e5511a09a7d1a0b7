#include "app_lib/windows_desktop_filter.hpp"

namespace app_lib::windows_desktop_filter {

bool is_shell_window(const platform::desktop::WindowFacts& facts) {
  return facts.shell || facts.class_name == "Shell_TrayWnd" || facts.class_name == "Progman" ||
         facts.class_name == "WorkerW";
}

}  // namespace app_lib::windows_desktop_filter
