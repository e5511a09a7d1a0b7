// The languages of keyboard layouts: the layout registry and the ISO 639 table, each from a small
// text that shows its rules, then the files this system has.
#include <gtest/gtest.h>

#include <fstream>

#include "app_lib/keyboard_languages/keyboard_languages.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/simulated.hpp"
#include "platform/keyboard_layouts.hpp"

namespace {

namespace kl = platform::keyboard_layouts;
using Languages = std::vector<std::string>;

constexpr std::string_view kRegistry = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE xkbConfigRegistry SYSTEM "xkb.dtd">
<xkbConfigRegistry version="1.1">
  <modelList><model><configItem><name>pc105</name><description>Generic 105-key PC</description></configItem></model></modelList>
  <layoutList>
    <layout>
      <configItem>
        <name>ch</name>
        <!-- Keyboard indicator for German layouts -->
        <shortDescription>de</shortDescription>
        <description>German (Switzerland)</description>
        <languageList><iso639Id>deu</iso639Id><iso639Id>gsw</iso639Id></languageList>
      </configItem>
      <variantList>
        <variant><configItem><name>legacy</name><description>German (Switzerland, legacy)</description></configItem></variant>
        <variant><configItem><name>fr</name><description>French (Switzerland)</description>
          <languageList><iso639Id>fra</iso639Id></languageList></configItem></variant>
      </variantList>
    </layout>
    <layout>
      <configItem><name>xx</name><description>Tom &amp; Jerry</description><languageList><iso639Id>tlh</iso639Id></languageList></configItem>
    </layout>
  </layoutList>
  <optionList><group><configItem><name>grp</name><description>Switching to another layout</description></configItem></group></optionList>
</xkbConfigRegistry>
)";

constexpr std::string_view kIso639 = R"({"639-2": [
  {"alpha_2": "de", "alpha_3": "deu", "bibliographic": "ger", "name": "German"},
  {"alpha_3": "gsw", "name": "Swiss German"},
  {"alpha_2": "fr", "alpha_3": "fra", "bibliographic": "fre", "name": "French"},
  {"alpha_2": "en", "alpha_3": "eng", "name": "English"},
  {"alpha_3": "tlh", "name": "Klingon"}, 7, {"alpha_2": 3, "alpha_3": "bad"}
]})";

TEST(KeyboardLayouts, TheRegistryGivesEachLayoutAndVariantItsLanguages) {
  const auto registry = kl::parse_layout_registry(kRegistry);
  EXPECT_EQ(registry, (std::map<std::string, Languages>{{"German (Switzerland)", {"deu", "gsw"}},
                                                          {"German (Switzerland, legacy)", {"deu", "gsw"}},
                                                          {"French (Switzerland)", {"fra"}},
                                                          {"Tom & Jerry", {"tlh"}}}))
      << "variants without languages speak their layout's; models and options are no layouts";
  const auto iso = kl::parse_iso639_table(kIso639);
  EXPECT_EQ(iso, (std::map<std::string, std::string>{{"deu", "de"}, {"ger", "de"}, {"fra", "fr"}, {"fre", "fr"}, {"eng", "en"}}));
  EXPECT_EQ(kl::layout_locale_names({"French (Switzerland)", "German (Switzerland, legacy)", "Unknown", "Tom & Jerry"},
                                    registry, iso),
            (Languages{"fr", "de"}))
      << "a layout the registry lacks, or without a two-letter language, is skipped";
  for (std::string_view broken : {"", "<layout><configItem><description>Cut", "<layout><configItem><iso639Id>deu",
                                  "<<<>>>", "<!-- never ends"}) {
    EXPECT_TRUE(kl::parse_layout_registry(broken).empty()) << broken;
  }
  for (std::string_view broken : {"", "[]", R"({"639-2": {}})", "{"}) EXPECT_TRUE(kl::parse_iso639_table(broken).empty()) << broken;
}

TEST(KeyboardLayouts, TheLanguagesOfLocaleNamesAreTheirFirstSubtagsOnce) {
  namespace kb = app_lib::keyboard_languages;
  EXPECT_EQ(kb::layout_languages_of({"de-DE", " de_CH ", "EN-us", "", "  ", "-x", "en", "zh-Hans-CN"}),
            (Languages{"de", "en", "zh"}));
}

// The files of this system: German (Germany), German (Switzerland) and English (US) give "de"
// and "en", in that order.
TEST(KeyboardLayouts, TheSystemsRegistryAndTableNameTheLanguagesOfCommonLayouts) {
  const kl::SystemFiles files;
  if (!std::filesystem::exists(files.registry) || !std::filesystem::exists(files.iso639)) {
    GTEST_SKIP() << "xkb-data or iso-codes is not installed (scripts/setup installs them)";
  }
  std::ifstream registry_in(files.registry), iso_in(files.iso639);
  const std::string registry_text((std::istreambuf_iterator<char>(registry_in)), {});
  const std::string iso_text((std::istreambuf_iterator<char>(iso_in)), {});
  const auto registry = kl::parse_layout_registry(registry_text);
  const auto iso = kl::parse_iso639_table(iso_text);
  const auto names = kl::layout_locale_names({"German", "German (Switzerland)", "English (US)", "Russian", "Japanese"}, registry, iso);
  EXPECT_EQ(names, (Languages{"de", "de", "en", "ru", "ja"}));
  EXPECT_EQ(app_lib::keyboard_languages::layout_languages_of(names), (Languages{"de", "en", "ru", "ja"}));
}

TEST(KeyboardLayouts, TheDesktopsLayoutsAreLookedUpInTheTwoFiles) {
  peers::TempDir dir("korvel-layouts");
  const kl::SystemFiles files{dir / "evdev.xml", dir / "iso_639-2.json"};
  platform::desktop::Simulated desktop;
  desktop.set_keyboard_layout_names({"French (Switzerland)", "Tom & Jerry", "German (Switzerland)"});
  EXPECT_TRUE(kl::installed_layout_locales(desktop, files).empty()) << "without the files nothing is known";
  std::ofstream(files.registry) << kRegistry;
  EXPECT_TRUE(kl::installed_layout_locales(desktop, files).empty()) << "the table is missing";
  std::ofstream(files.iso639) << kIso639;
  EXPECT_EQ(kl::installed_layout_locales(desktop, files), (Languages{"fr", "de"}));
  desktop.set_keyboard_layout_names({});
  EXPECT_TRUE(kl::installed_layout_locales(desktop, files).empty());
}

}  // namespace
