#pragma once
// The check of the window in front before a key combination goes to the whole system.
#include <expected>
#include <string>
#include <string_view>

#include "platform/desktop/desktop.hpp"

namespace app_lib::desktop_keys_windows {

// The window in front, or the refusal: nothing in front, an unidentified window, this program, or
// a system or security-sensitive application.
std::expected<platform::desktop::WindowHandle, std::string> system_key_target(platform::desktop::Desktop& desktop);
// "korvel-desktop", any name beginning with "korvel", or one of the listed system and security
// applications (whole names, ASCII case ignored).
bool is_sensitive_app(std::string_view name);

}  // namespace app_lib::desktop_keys_windows
