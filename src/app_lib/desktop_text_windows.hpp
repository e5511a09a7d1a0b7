#pragma once
// Recognising secret fields by their descriptive texts, so that no text is read from or typed
// into them for an agent.
#include <optional>
#include <string_view>

namespace app_lib::desktop_text_windows {

// True when either text, lower-cased in ASCII only, contains "secure" or "password".
bool is_secret_field(std::string_view first, std::optional<std::string_view> second);

}  // namespace app_lib::desktop_text_windows
