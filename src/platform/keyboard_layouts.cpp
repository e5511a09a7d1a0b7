#include "platform/keyboard_layouts.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/fs/file.hpp"
#include "platform/desktop/desktop.hpp"

namespace platform::keyboard_layouts {

namespace {

std::string unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// One element's tag: its name and whether it closes.
struct Tag {
  std::string_view name;
  bool closing = false;
  bool self_closing = false;
  std::size_t end = 0;  // just after '>'
};

// The tag starting at `at` ('<'); comments, declarations and processing instructions have no name.
std::optional<Tag> tag_at(std::string_view xml, std::size_t at) {
  if (xml.substr(at, 4) == "<!--") {
    const auto close = xml.find("-->", at + 4);
    if (close == std::string_view::npos) return std::nullopt;
    return Tag{{}, false, false, close + 3};
  }
  const auto close = xml.find('>', at);
  if (close == std::string_view::npos) return std::nullopt;
  Tag tag;
  tag.end = close + 1;
  std::string_view inner = xml.substr(at + 1, close - at - 1);
  if (!inner.empty() && (inner.front() == '?' || inner.front() == '!')) return tag;
  if (!inner.empty() && inner.front() == '/') {
    tag.closing = true;
    inner.remove_prefix(1);
  }
  if (!inner.empty() && inner.back() == '/') {
    tag.self_closing = true;
    inner.remove_suffix(1);
  }
  tag.name = inner.substr(0, inner.find_first_of(" \t\r\n"));
  return tag;
}

}  // namespace

std::map<std::string, std::vector<std::string>> parse_layout_registry(std::string_view xml) {
  std::map<std::string, std::vector<std::string>> out;
  bool in_layout = false, in_variant = false, in_item = false;
  std::vector<std::string> layout_languages;
  std::string description;
  std::vector<std::string> languages;
  // The text of the element whose start tag ends at `from`, up to its closing tag.
  auto element_text = [&](std::size_t from, std::string_view name, std::size_t& next) -> std::optional<std::string> {
    const std::string closing = "</" + std::string(name) + ">";
    const auto end = xml.find(closing, from);
    if (end == std::string_view::npos) return std::nullopt;
    next = end + closing.size();
    return unescape(trim(xml.substr(from, end - from)));
  };
  std::size_t at = 0;
  while ((at = xml.find('<', at)) != std::string_view::npos) {
    const auto tag = tag_at(xml, at);
    if (!tag) break;
    at = tag->end;
    if (tag->name.empty() || tag->self_closing) continue;
    if (tag->name == "layout") {
      in_layout = !tag->closing;
      in_variant = false;
      layout_languages.clear();
    } else if (tag->name == "variant" && in_layout) {
      in_variant = !tag->closing;
    } else if (tag->name == "configItem" && in_layout) {
      if (!tag->closing) {
        in_item = true;
        description.clear();
        languages.clear();
        continue;
      }
      if (!in_item) continue;
      in_item = false;
      if (!in_variant) layout_languages = languages;
      const auto& spoken = in_variant && languages.empty() ? layout_languages : languages;
      if (!description.empty()) out.emplace(description, spoken);
    } else if (!tag->closing && in_item && (tag->name == "description" || tag->name == "iso639Id")) {
      std::size_t next = at;
      auto text = element_text(at, tag->name, next);
      if (!text) break;
      at = next;
      if (tag->name == "description") {
        if (description.empty()) description = std::move(*text);
      } else if (!text->empty()) {
        languages.push_back(std::move(*text));
      }
    }
  }
  return out;
}

std::map<std::string, std::string> parse_iso639_table(std::string_view json) {
  std::map<std::string, std::string> out;
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return out;
  const auto list = doc.find("639-2");
  if (list == doc.end() || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    const auto two = entry.find("alpha_2");
    if (two == entry.end() || !two->is_string() || two->get_ref<const std::string&>().empty()) continue;
    for (const char* key : {"alpha_3", "bibliographic"}) {
      const auto three = entry.find(key);
      if (three != entry.end() && three->is_string()) out.emplace(three->get<std::string>(), two->get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> layout_locale_names(const std::vector<std::string>& layout_names,
                                             const std::map<std::string, std::vector<std::string>>& registry,
                                             const std::map<std::string, std::string>& iso639) {
  std::vector<std::string> out;
  for (const auto& name : layout_names) {
    const auto layout = registry.find(name);
    if (layout == registry.end()) continue;
    for (const auto& language : layout->second) {
      if (const auto two = iso639.find(language); two != iso639.end()) {
        out.push_back(two->second);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> installed_layout_locales(platform::desktop::Desktop& desktop, const SystemFiles& files) {
  const auto names = desktop.keyboard_layout_names();
  if (names.empty()) return {};
  const auto registry = base::fs::read_file(files.registry, kMaxFileBytes);
  const auto iso639 = base::fs::read_file(files.iso639, kMaxFileBytes);
  if (!registry || !iso639) return {};
  return layout_locale_names(names, parse_layout_registry(*registry), parse_iso639_table(*iso639));
}

}  // namespace platform::keyboard_layouts
