#pragma once
// Reading the focus context of a window from its accessibility tree: the focused element (found
// in the window's own tree, so it is the window's process's), the dialog that is open (a dialog
// window of the same program in front, the window itself when it is a dialog, else a dialog
// element around the focus) and the page address of a browser window.
//
// Threads: blocking (the blocking pool); one reader of its own, calls bounded to 500 ms.
#include <expected>
#include <string>
#include <string_view>

#include "app_lib/desktop_focus_context/focus_context.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::desktop_focus_context_windows {

// The window-id lookup's error or the reader's; every later failure leaves its field empty.
std::expected<desktop_focus_context::FocusContext, std::string> read_focus_context(platform::desktop::Desktop& desktop,
                                                                                  std::string_view window_id);

}  // namespace app_lib::desktop_focus_context_windows
