#include "app_lib/desktop_focus_context/focus_context.hpp"

#include <boost/url/parse.hpp>

#include "base/text/utf8.hpp"

namespace app_lib::desktop_focus_context {

using Json = nlohmann::json;

namespace {

std::optional<std::string> page_host(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  auto parsed = boost::urls::parse_uri(*url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host(parsed->encoded_host());
  if (host.empty()) return std::nullopt;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

std::optional<std::string> dialog_text(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& text : texts) {
    std::string collapsed;
    bool in_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t start = pos;
      const char32_t c = base::text::next_code_point(text, pos);
      if (base::text::is_white_space(c)) {
        in_space = true;
        continue;
      }
      if (in_space && !collapsed.empty()) collapsed.push_back(' ');
      in_space = false;
      collapsed.append(text, start, pos - start);
    }
    if (collapsed.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined += collapsed;
  }
  if (joined.empty()) return std::nullopt;
  return std::string(base::text::first_chars(joined, 400));
}

}  // namespace

Json focus_context(const FocusContext& context) {
  Json out;
  auto host = page_host(context.page_url);
  out["page_host"] = host ? Json(*host) : Json(nullptr);
  if (context.focused) {
    out["focused"] = Json{{"names", context.focused->names},
                          {"role", context.focused->role ? Json(*context.focused->role) : Json(nullptr)}};
  } else {
    out["focused"] = nullptr;
  }
  out["default_button"] = context.default_buttons.empty() ? Json(nullptr) : Json(context.default_buttons);
  auto text = dialog_text(context.dialog_texts);
  out["dialog_text"] = text ? Json(*text) : Json(nullptr);
  return out;
}

}  // namespace app_lib::desktop_focus_context
