#include "app_lib/companion_core/desktop_semantic_search.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_semantic_search {

std::string collapse_whitespace(std::string_view text) {
  const std::string valid = base::text::decode_utf8_lossy(text);
  std::string joined;
  std::string_view v(valid);
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < v.size()) {
    const std::size_t start = pos;
    const char32_t c = base::text::next_code_point(v, pos);
    if (base::text::is_white_space(c)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined.append(v.substr(start, pos - start));
  }
  std::string out;
  icu::UnicodeString::fromUTF8(joined).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string normalize_role(std::string_view role) {
  std::string form = collapse_whitespace(role);
  if (form.size() > 2 && form.starts_with("ax")) form = std::string(base::text::trim_white_space(std::string_view(form).substr(2)));
  else if (form == "ax") form.clear();
  return form;
}

bool roles_equal(std::string_view element_role, std::string_view wanted) {
  const std::string w = normalize_role(wanted);
  return !w.empty() && w == normalize_role(element_role);
}

}  // namespace app_lib::companion_core::desktop_semantic_search
