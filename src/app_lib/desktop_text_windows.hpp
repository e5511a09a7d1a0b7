#pragma once
// Recognising secret fields by their descriptive texts, so that no text is read from or typed
// into them for an agent; and the activity marks of cursor-control sessions.
#include <optional>
#include <string_view>

namespace app_lib::cursor_control {
class CursorControlState;
}

namespace app_lib::desktop_text_windows {

// True when either text, lower-cased in ASCII only, contains "secure" or "password".
bool is_secret_field(std::string_view first, std::optional<std::string_view> second);

// Marks the cursor-control session active (a foreground step started) or idle (it ended; the
// session's stop flag is set and the session ends). An update for a session that is no longer
// current changes nothing.
void cursor_control_activity(cursor_control::CursorControlState& state, std::string_view session_id, bool active);

}  // namespace app_lib::desktop_text_windows
