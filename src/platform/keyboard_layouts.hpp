#pragma once
// The languages of the installed keyboard layouts. The keyboard names its layouts as the XKB
// layout registry describes them ("German (Switzerland)"); the registry (rules/evdev.xml of
// xkb-data) lists each layout's languages as ISO 639-2 codes, and the iso-codes table turns those
// into two-letter codes. Both files are read from the system; the parsers take their text alone.
//
// Threads: every function may be called from any thread; none keeps state.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {
class Desktop;
}

namespace platform::keyboard_layouts {

inline constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// Each layout's and variant's description mapped to its ISO 639-2 language codes, in the
// registry's order; a variant that lists none speaks its layout's. Descriptions are unescaped
// (&amp; &lt; &gt; &quot; &apos;); text that is not the registry's shape yields fewer entries.
std::map<std::string, std::vector<std::string>> parse_layout_registry(std::string_view xml);

// The iso-codes table of ISO 639-2 (its "639-2" array): each three-letter code, terminological
// ("alpha_3") and bibliographic, mapped to its two-letter code ("alpha_2") where it has one.
// Text that is not that JSON yields an empty map.
std::map<std::string, std::string> parse_iso639_table(std::string_view json);

// The locale name of each layout, in order: its first language that has a two-letter code.
// A layout the registry does not describe, or whose languages have none, is skipped.
std::vector<std::string> layout_locale_names(const std::vector<std::string>& layout_names,
                                             const std::map<std::string, std::vector<std::string>>& registry,
                                             const std::map<std::string, std::string>& iso639);

struct SystemFiles {
  std::filesystem::path registry = "/usr/share/X11/xkb/rules/evdev.xml";
  std::filesystem::path iso639 = "/usr/share/iso-codes/json/iso_639-2.json";
};

// The locale names of the keyboard's layouts on this desktop; empty when the keyboard or either
// file cannot be read.
std::vector<std::string> installed_layout_locales(platform::desktop::Desktop& desktop, const SystemFiles& files = {});

}  // namespace platform::keyboard_layouts
