#pragma once
#include "platform/desktop/desktop.hpp"

namespace app_lib::windows_desktop_filter {

// The desktop background, the task bar and the shell's panels: a window the desktop marks as
// such, or one of the classes "Shell_TrayWnd", "Progman", "WorkerW".
bool is_shell_window(const platform::desktop::WindowFacts& facts);

}  // namespace app_lib::windows_desktop_filter
