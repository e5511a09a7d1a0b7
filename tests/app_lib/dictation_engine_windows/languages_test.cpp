// The languages of dictation: the on-device table, the system recogniser's language choice, the
// start commands' argument check and the locale listing.
#include "app_lib/windows_stt/windows_stt.hpp"
#include "speech_fixture.hpp"

namespace speech_test {
namespace {

using Opt = std::optional<std::string>;

TEST(DictationLanguages, NormalisingAgainstTheOnDeviceTable) {
  struct Case {
    Opt locale;
    std::string want;
  };
  for (const auto& c : {Case{"EN-us", "en"}, Case{"en-GB", "en"}, Case{"En", "en"}, Case{"nb-NO", "no"}, Case{"fil", "tl"},
                        Case{"jv", "jw"}, Case{"haw", "haw"}, Case{"HAW-US", "haw"}, Case{"auto", "auto"}, Case{"AUTO", "auto"},
                        Case{std::nullopt, "auto"}, Case{"su", "su"}}) {
    SCOPED_TRACE(c.locale.value_or("<none>"));
    EXPECT_EQ(dew::normalize_locale(c.locale), c.want);
  }
  for (const std::string bad : {"en_US", "xx", "-en", "autoo", "", "e"}) {
    SCOPED_TRACE(bad);
    const auto r = dew::normalize_locale(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "locale_unavailable: The spoken language " + bad +
                             " is not available for dictation on this computer. Choose another language in Voice settings.");
  }
  EXPECT_EQ(dew::dictation_languages().size(), 99u);
}

TEST(DictationLanguages, MatchingARecogniserLanguage) {
  const std::vector<std::string> tags = {"en-GB", "en-US", "pt-PT", "de-DE", "de-AT"};
  struct Case {
    std::string locale;
    Opt want;
  };
  for (const auto& c : {Case{"en", "en-GB"}, Case{"EN-us", "en-US"}, Case{"pt-BR", "pt-PT"}, Case{"de", "de-DE"},
                        Case{"xx-YY", std::nullopt}, Case{"e", std::nullopt}, Case{"eng", std::nullopt}}) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(app_lib::windows_stt::match_locale(c.locale, tags), c.want);
  }
}

TEST(DictationLanguages, ChoosingTheSystemRecognisersLanguage) {
  const std::vector<std::string> tags = {"de-DE", "en-US"};
  EXPECT_EQ(dew::choose_windows_locale(std::nullopt, {"fr-FR", "de-CH"}, tags, "en-US"), "de-DE");
  EXPECT_EQ(dew::choose_windows_locale(std::string("Auto"), {"fr-FR"}, tags, "en-US"), "en-US") << "the system language wins";
  EXPECT_EQ(dew::choose_windows_locale(std::nullopt, {}, {}, "en-US").error(), "Install a speech language in system settings.");
  EXPECT_EQ(dew::choose_windows_locale(std::string("fr"), {"de-DE"}, tags, "en-US").error(),
            dew::locale_unavailable_message("fr"));
}

TEST(DictationLanguages, TheStartCommandsArgumentCheck) {
  auto ok = dew::validate_locale(std::string("whisper"), std::string("  usb-1 "), std::string(" fr-FR "));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->engine, "whisper");
  EXPECT_EQ(ok->input_device, app_lib::mic_capture::InputChoice::explicit_id("usb-1"));
  EXPECT_EQ(ok->locale, "fr-FR");
  auto blank = dew::validate_locale(std::nullopt, std::string("   "), std::string("   "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->input_device, app_lib::mic_capture::InputChoice::automatic());
  EXPECT_EQ(blank->locale, std::nullopt);
  for (const std::string& bad : {std::string(36, 'a'), std::string("en_US"), std::string("en!"), std::string(100, 'x')}) {
    EXPECT_EQ(dew::validate_locale(std::nullopt, std::nullopt, bad).error(), "locale must be a BCP-47 language tag") << bad;
  }
  EXPECT_TRUE(dew::validate_locale(std::nullopt, std::nullopt, std::string(35, 'a')));
  EXPECT_EQ(dew::validate_locale(std::nullopt, std::string("a\nb"), std::nullopt).error(),
            "input device id must not contain newlines");
}

TEST(DictationLanguages, ThePreparationCommandsLocaleCheck) {
  struct Case {
    Opt locale;
    std::expected<Opt, std::string> want;
  };
  const std::string bad = "locale must be a BCP-47 language tag";
  for (const auto& c : {Case{std::nullopt, Opt()}, Case{"   ", Opt()}, Case{"AUTO", Opt()}, Case{" fr-FR ", Opt("fr-FR")},
                        Case{"en_US", std::unexpected(bad)}, Case{std::string(36, 'a'), std::unexpected(bad)}}) {
    SCOPED_TRACE(c.locale.value_or("<none>"));
    EXPECT_EQ(dew::validate_speech_locale(c.locale), c.want);
  }
}

class LocaleListing : public SpeechFixture {};

TEST_F(LocaleListing, TheSystemListIsSortedByNameAndTheOnDeviceListStartsWithAutomatic) {
  speech_->set_languages({{"en-US", "English (United States)"}, {"de-DE", "Deutsch (Deutschland)"},
                          {"en-GB", "English (United Kingdom)"}, {"en-AU", "english (United States)"}},
                         "en-GB");
  app_->preferred_ui_languages = [] { return std::vector<std::string>{"fr-FR", "en"}; };
  auto system = dew::dictation_supported_locales(*app_, std::string("Whisper"));  // case-sensitive: not the on-device list
  ASSERT_TRUE(system);
  const std::vector<std::pair<std::string, std::string>> want = {{"de-DE", "Deutsch (Deutschland)"},
                                                                 {"en-GB", "English (United Kingdom)"},
                                                                 {"en-AU", "english (United States)"},
                                                                 {"en-US", "English (United States)"}};
  EXPECT_EQ(system->locales, want);
  EXPECT_EQ(system->default_id, "en-GB") << "the first preferred language that matches";
  auto on_device = dew::dictation_supported_locales(*app_, std::string("whisper"));
  ASSERT_TRUE(on_device);
  EXPECT_EQ(on_device->locales.size(), 100u);
  EXPECT_EQ(on_device->locales[0], (std::pair<std::string, std::string>{"auto", "Automatic"}));
  EXPECT_EQ(on_device->locales[1].first, "af");
  EXPECT_EQ(dew::serialize_supported_locales(*on_device)["default_id"], "auto");
  speech_->fail_languages(sp::PlatformError{0x80004005, "no service"});
  EXPECT_EQ(dew::dictation_supported_locales(*app_, std::nullopt).error(), "Windows speech languages could not be read: no service");
}

}  // namespace
}  // namespace speech_test
