#include "app_lib/desktop_text_windows.hpp"

#include <string>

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

}  // namespace app_lib::desktop_text_windows
