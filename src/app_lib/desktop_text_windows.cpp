#include "app_lib/desktop_text_windows.hpp"

#include <string>

#include "app_lib/cursor_control/cursor_control.hpp"

namespace app_lib::desktop_text_windows {
namespace {

bool names_secret(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("secure") != std::string::npos || lower.find("password") != std::string::npos;
}

}  // namespace

bool is_secret_field(std::string_view first, std::optional<std::string_view> second) {
  return names_secret(first) || (second && names_secret(*second));
}

void cursor_control_activity(cursor_control::CursorControlState& state, std::string_view session_id, bool active) {
  state.settle(session_id, active);
}

}  // namespace app_lib::desktop_text_windows
