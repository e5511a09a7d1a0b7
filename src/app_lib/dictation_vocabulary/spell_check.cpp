#include "app_lib/dictation_vocabulary/spell_check.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"
#include "platform/spelling/hunspell.hpp"

namespace app_lib::dictation_vocabulary::spell_check {

namespace {

// Hunspell with the dictionaries installed on this computer.
class HunspellService final : public SpellCheckService {
 public:
  bool available() const override { return !platform::spelling::Hunspell::load_error(); }
  std::vector<std::string> preferred_ui_languages() const override { return platform::spelling::preferred_languages(); }
  std::optional<bool> supports(const std::string& language) const override {
    return platform::spelling::find_dictionary(language, platform::spelling::dictionary_folders()).has_value();
  }
  bool create_checker(const std::string& language) const override {
    return platform::spelling::Hunspell::can_check(language);
  }
  std::optional<bool> has_error(const std::string& language, const std::u16string& text) const override {
    auto narrow = base::text::utf16_to_utf8(text);
    if (!narrow) return std::nullopt;
    return platform::spelling::Hunspell::has_misspelling(language, *narrow);
  }
};

std::vector<std::string> default_languages(const SpellCheckService& service) {
  const auto preferred = service.preferred_ui_languages();
  if (preferred.empty()) return {};
  std::vector<std::string> parts;
  std::string part;
  for (char c : preferred.front()) {
    if (c == '-' || c == '_') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  std::vector<std::string> candidates;
  for (std::size_t k = parts.size(); k >= 1; --k) {
    std::string joined;
    for (std::size_t i = 0; i < k; ++i) joined += (i ? "_" : "") + parts[i];
    candidates.push_back(joined);
  }
  return candidates;
}

}  // namespace

const SpellCheckService& system_service() {
  static const HunspellService service;
  return service;
}

SpellingAnswer check_spelling(const std::string& text, const std::vector<std::string>& languages,
                              const SpellCheckService& service) {
  if (!service.available()) return SpellingAnswer::Undetermined;
  const std::vector<std::string> tried = languages.empty() ? default_languages(service) : languages;
  const std::u16string wide = base::text::utf8_to_utf16(text);
  for (std::string language : tried) {
    std::replace(language.begin(), language.end(), '_', '-');
    auto supported = service.supports(language);
    if (!supported || !*supported) continue;
    if (!service.create_checker(language)) return SpellingAnswer::Undetermined;
    auto error = service.has_error(language, wide);
    if (!error) continue;
    return *error ? SpellingAnswer::Misspelled : SpellingAnswer::Correct;
  }
  return SpellingAnswer::Undetermined;
}

}  // namespace app_lib::dictation_vocabulary::spell_check
