// The keyboard layout registry (XML) and the ISO 639 table (JSON) of the system: each parsed
// alone, then a layout looked up through both.
#include <string>

#include "fuzz_support.hpp"
#include "platform/keyboard_layouts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const auto registry = platform::keyboard_layouts::parse_layout_registry(text);
  const auto iso = platform::keyboard_layouts::parse_iso639_table(text);
  for (const auto& [description, languages] : registry) {
    fuzz::check(!description.empty(), "a layout without a description");
    for (const auto& l : languages) fuzz::check(!l.empty(), "an empty language code");
  }
  for (const auto& [three, two] : iso) fuzz::check(!two.empty(), "a language without its two-letter code");
  std::vector<std::string> names;
  for (const auto& [description, languages] : registry) names.push_back(description);
  const auto locales = platform::keyboard_layouts::layout_locale_names(names, registry, iso);
  fuzz::check(locales.size() <= names.size(), "more locales than layouts");
  return 0;
}
