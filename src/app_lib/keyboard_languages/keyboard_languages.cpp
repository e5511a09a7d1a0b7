#include "app_lib/keyboard_languages/keyboard_languages.hpp"

#include <algorithm>

#include "platform/desktop/desktop.hpp"
#include "platform/keyboard_layouts.hpp"
#include "platform/spelling/hunspell.hpp"

namespace app_lib::keyboard_languages {

std::vector<std::string> preferred_ui_languages() { return platform::spelling::preferred_languages(); }

std::vector<std::string> layout_languages_of(const std::vector<std::string>& locale_names) {
  std::vector<std::string> out;
  for (const auto& name : locale_names) {
    std::string_view v = name;
    const auto first = v.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) continue;
    v = v.substr(first, v.find_last_not_of(" \t\r\n\f\v") - first + 1);
    v = v.substr(0, v.find_first_of("_-"));
    if (v.empty()) continue;
    std::string code(v);
    std::transform(code.begin(), code.end(), code.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
  }
  return out;
}

std::vector<std::string> keyboard_layout_languages() {
  auto desktop = platform::desktop::system_desktop();
  if (!desktop) return {};
  return layout_languages_of(platform::keyboard_layouts::installed_layout_locales(*desktop));
}

std::vector<std::string> user_languages(const std::vector<std::string>& extra) {
  auto out = preferred_ui_languages();
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace app_lib::keyboard_languages
