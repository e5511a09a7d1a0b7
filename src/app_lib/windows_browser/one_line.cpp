#include "app_lib/windows_browser/one_line.hpp"

#include "base/text/utf8.hpp"

namespace app_lib::windows_browser {

std::string one_line_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return std::string(base::text::trim_white_space(out));
}

}  // namespace app_lib::windows_browser
