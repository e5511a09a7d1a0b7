#include "app_lib/companion_core/desktop_view_moved.hpp"

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_view_moved {

std::string title_without_counter(std::string_view title) {
  auto t = base::text::trim_white_space(title);
  if (t.starts_with('(')) {
    auto close = t.find(')');
    if (close != std::string_view::npos) {
      auto inside = t.substr(1, close - 1);
      if (inside.ends_with('+')) inside.remove_suffix(1);
      bool digits = !inside.empty();
      for (char c : inside) digits = digits && c >= '0' && c <= '9';
      if (digits) return std::string(base::text::trim_white_space_start(t.substr(close + 1)));
    }
  }
  return std::string(t);
}

}  // namespace app_lib::companion_core::desktop_view_moved
