#include "app_lib/dictation_vocabulary/classify.hpp"

#include "base/text/utf8.hpp"

namespace app_lib::dictation_vocabulary {

std::vector<std::string> dictionary_candidates(const std::optional<std::string>& locale) {
  std::vector<std::string> candidates;
  if (locale && !base::text::equals_ignoring_ascii_case(*locale, "auto")) {
    std::vector<std::string> parts;
    std::string_view rest = *locale;
    for (;;) {
      const auto cut = rest.find_first_of("-_");
      const std::string_view part = base::text::trim_white_space(rest.substr(0, cut));
      if (!part.empty()) parts.emplace_back(part);
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    for (std::size_t n = parts.size(); n >= 1; --n) {
      std::string joined;
      for (std::size_t i = 0; i < n; ++i) joined += (i ? "_" : "") + parts[i];
      candidates.push_back(std::move(joined));
    }
  }
  return candidates;
}

std::expected<bool, std::string> classify_heard_as(const std::string& text, const std::optional<std::string>& locale,
                                                   const spell_check::SpellCheckService& service) {
  const std::string_view trimmed = base::text::trim_white_space(text);
  if (trimmed.empty() || base::text::char_count(trimmed) > 100) return std::unexpected(std::string("invalid text"));
  const std::vector<std::string> candidates = dictionary_candidates(locale);
  try {
    return spell_check::spelled_acceptably(spell_check::check_spelling(std::string(trimmed), candidates, service));
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace app_lib::dictation_vocabulary
