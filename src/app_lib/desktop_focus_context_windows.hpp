#pragma once
// Reading the focus context of a window from its accessibility tree: the focused element (found
// in the window's own tree, so it is the window's process's), the dialog that is open (a dialog
// window of the same program in front, the window itself when it is a dialog, else a dialog
// element around the focus) with its default button, and the page address of a browser window.
// Also the view of a file manager's window: the folder it shows and the items selected in it.
//
// Threads: blocking (the blocking pool); one reader of its own, calls bounded to 500 ms.
#include <expected>
#include <string>
#include <string_view>

#include "app_lib/desktop_focus_context/file_manager_view.hpp"
#include "app_lib/desktop_focus_context/focus_context.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::desktop_focus_context_windows {

// The window-id lookup's error or the reader's; every later failure leaves its field empty.
std::expected<desktop_focus_context::FocusContext, std::string> read_focus_context(platform::desktop::Desktop& desktop,
                                                                                  std::string_view window_id);

// A file manager's window: the lookup's or the reader's error; none when the window's program is
// no file manager; else the folder it shows (from its location entry, else a title that names an
// existing folder) and, when `read_selection`, the names of the items selected in its focused
// view (none when more than 60 are selected or any name cannot be read).
using FileManagerView = std::expected<desktop_focus_context::FileManagerState, std::string>;
FileManagerView read_explorer_view(platform::desktop::Desktop& desktop, std::string_view window_id, bool read_selection);

// A program whose process image is named `image_path` is a file manager (by its file name).
bool is_file_manager_program(std::string_view image_path);

// A button label without its mnemonic marks ("_Save", "&Save" -> "Save"; a doubled mark stands
// for itself), trimmed.
std::string button_label(std::string_view label);

}  // namespace app_lib::desktop_focus_context_windows
