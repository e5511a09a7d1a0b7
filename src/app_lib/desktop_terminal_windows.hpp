#pragma once
// Terminals take a paste from their own keys: Ctrl+V reaches the shell (bash reads it as quoted
// insert), so a paste into a terminal window uses the terminal's chord for the clipboard,
// Ctrl+Shift+V, and one whose keys paste only the primary selection (xterm and the rxvt family:
// Shift+Insert) is refused. Terminals are known by their window class. Pure; any thread.
#include <string_view>

#include "platform/desktop/desktop.hpp"

namespace app_lib::desktop_terminal_windows {

enum class TerminalPaste {
  not_terminal,     // Ctrl+V
  clipboard_chord,  // Ctrl+Shift+V
  primary_only,     // no key pastes the clipboard
};

TerminalPaste terminal_paste(const platform::desktop::WindowFacts& facts);

inline constexpr std::string_view kPrimaryOnlyRefusal =
    "that window is a terminal whose paste keys take only the primary selection (Shift+Insert), not the clipboard; "
    "use type_text to type the text into it";

}  // namespace app_lib::desktop_terminal_windows
