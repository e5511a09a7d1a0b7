#pragma once
#include <string>
#include <string_view>

namespace app_lib::windows_browser {

// The text with every tab, carriage return and line feed turned into a space, then trimmed.
std::string one_line_text(std::string_view text);

}  // namespace app_lib::windows_browser
