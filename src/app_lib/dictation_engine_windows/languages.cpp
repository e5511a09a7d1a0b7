// The languages of dictation: the on-device engine's table and the normalising of a request

#include "base/text/ascii.hpp"
// against it, the choice of a system speech language, and the start commands' argument check.
#include <algorithm>

#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/wake_listener/wake_listener.hpp"
#include "app_lib/windows_stt/windows_stt.hpp"

namespace app_lib::dictation_engine_windows {

namespace {

using base::text::ascii_iequal;

bool is_auto(std::string_view s) { return ascii_iequal(s, "auto"); }

bool tag_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80; }

std::string trim(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

const std::vector<LanguageEntry>& dictation_languages() {
  static const std::vector<LanguageEntry> table = {
      {"en", "English"}, {"zh", "Chinese"}, {"de", "German"}, {"es", "Spanish"}, {"ru", "Russian"}, {"ko", "Korean"},
      {"fr", "French"}, {"ja", "Japanese"}, {"pt", "Portuguese"}, {"tr", "Turkish"}, {"pl", "Polish"}, {"ca", "Catalan"},
      {"nl", "Dutch"}, {"ar", "Arabic"}, {"sv", "Swedish"}, {"it", "Italian"}, {"id", "Indonesian"}, {"hi", "Hindi"},
      {"fi", "Finnish"}, {"vi", "Vietnamese"}, {"he", "Hebrew"}, {"uk", "Ukrainian"}, {"el", "Greek"}, {"ms", "Malay"},
      {"cs", "Czech"}, {"ro", "Romanian"}, {"da", "Danish"}, {"hu", "Hungarian"}, {"ta", "Tamil"}, {"no", "Norwegian"},
      {"th", "Thai"}, {"ur", "Urdu"}, {"hr", "Croatian"}, {"bg", "Bulgarian"}, {"lt", "Lithuanian"}, {"la", "Latin"},
      {"mi", "Maori"}, {"ml", "Malayalam"}, {"cy", "Welsh"}, {"sk", "Slovak"}, {"te", "Telugu"}, {"fa", "Persian"},
      {"lv", "Latvian"}, {"bn", "Bengali"}, {"sr", "Serbian"}, {"az", "Azerbaijani"}, {"sl", "Slovenian"}, {"kn", "Kannada"},
      {"et", "Estonian"}, {"mk", "Macedonian"}, {"br", "Breton"}, {"eu", "Basque"}, {"is", "Icelandic"}, {"hy", "Armenian"},
      {"ne", "Nepali"}, {"mn", "Mongolian"}, {"bs", "Bosnian"}, {"kk", "Kazakh"}, {"sq", "Albanian"}, {"sw", "Swahili"},
      {"gl", "Galician"}, {"mr", "Marathi"}, {"pa", "Punjabi"}, {"si", "Sinhala"}, {"km", "Khmer"}, {"sn", "Shona"},
      {"yo", "Yoruba"}, {"so", "Somali"}, {"af", "Afrikaans"}, {"oc", "Occitan"}, {"ka", "Georgian"}, {"be", "Belarusian"},
      {"tg", "Tajik"}, {"sd", "Sindhi"}, {"gu", "Gujarati"}, {"am", "Amharic"}, {"yi", "Yiddish"}, {"lo", "Lao"},
      {"uz", "Uzbek"}, {"fo", "Faroese"}, {"ht", "Haitian Creole"}, {"ps", "Pashto"}, {"tk", "Turkmen"},
      {"nn", "Norwegian Nynorsk"}, {"mt", "Maltese"}, {"sa", "Sanskrit"}, {"lb", "Luxembourgish"}, {"my", "Burmese"},
      {"bo", "Tibetan"}, {"tl", "Tagalog"}, {"mg", "Malagasy"}, {"as", "Assamese"}, {"tt", "Tatar"}, {"haw", "Hawaiian"},
      {"ln", "Lingala"}, {"ha", "Hausa"}, {"ba", "Bashkir"}, {"jw", "Javanese"}, {"su", "Sundanese"},
  };
  return table;
}

std::optional<std::string> dictation_language_code(std::string_view locale) {
  std::string_view subtag = locale.substr(0, locale.find('-'));
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {{"nb", "no"}, {"fil", "tl"}, {"jv", "jw"}};
  for (const auto& [from, to] : kAliases) {
    if (ascii_iequal(subtag, from)) {
      subtag = to;
      break;
    }
  }
  for (const auto& e : dictation_languages()) {
    if (ascii_iequal(e.code, subtag)) return std::string(e.code);
  }
  return std::nullopt;
}

std::string locale_unavailable_message(std::string_view locale) {
  return "The spoken language " + std::string(locale) +
         " is not available for dictation on this computer. Choose another language in Voice settings.";
}

std::expected<std::string, std::string> normalize_locale(const std::optional<std::string>& locale) {
  if (!locale || is_auto(*locale)) return std::string("auto");
  if (auto code = dictation_language_code(*locale)) return *code;
  return std::unexpected("locale_unavailable: " + locale_unavailable_message(*locale));
}

std::optional<std::string> valid_locale_text(std::string_view text) {
  std::string t = trim(text);
  if (t.empty() || t.size() > 35) return std::nullopt;
  if (!std::all_of(t.begin(), t.end(), [](char c) { return tag_char(c) || c == '-'; })) return std::nullopt;
  return t;
}

std::expected<std::string, std::string> choose_windows_locale(const std::optional<std::string>& requested,
                                                              const std::vector<std::string>& preferred,
                                                              const std::vector<std::string>& supported,
                                                              const std::string& system_language) {
  if (!requested || is_auto(*requested)) {
    for (const auto& p : preferred) {
      if (auto m = windows_stt::match_locale(p, supported)) return *m;
    }
    if (auto m = windows_stt::match_locale(system_language, supported)) return *m;
    return std::unexpected(std::string("Install a speech language in system settings."));
  }
  if (auto m = windows_stt::match_locale(*requested, supported)) return *m;
  return std::unexpected(locale_unavailable_message(*requested));
}

std::expected<WindowsSpeechLanguages, std::string> list_windows_speech_languages(const SpeechApp& app) {
  if (!app.speech) return std::unexpected(std::string("Windows speech languages could not be read: no recogniser"));
  auto languages = windows_stt::read_speech_languages(*app.speech);
  if (!languages) return std::unexpected("Windows speech languages could not be read: " + languages.error().text);
  auto system = app.speech->system_language();
  if (!system) return std::unexpected("Windows speech languages could not be read: " + system.error().text);
  std::vector<std::string> tags;
  for (const auto& l : *languages) tags.push_back(l.tag);
  const auto preferred = app.preferred_ui_languages ? app.preferred_ui_languages() : std::vector<std::string>{};
  auto chosen = choose_windows_locale(std::nullopt, preferred, tags, *system);
  return WindowsSpeechLanguages{std::move(*languages), chosen ? *chosen : *system};
}

std::expected<std::string, std::string> resolve_windows_locale(const SpeechApp& app,
                                                               const std::optional<std::string>& requested) {
  auto listed = list_windows_speech_languages(app);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> tags;
  for (const auto& l : listed->languages) tags.push_back(l.tag);
  const auto preferred = app.preferred_ui_languages ? app.preferred_ui_languages() : std::vector<std::string>{};
  return choose_windows_locale(requested, preferred, tags, listed->default_tag);
}

std::expected<VoiceArguments, std::string> validate_locale(const std::optional<std::string>& engine,
                                                           const std::optional<std::string>& input_device_id,
                                                           const std::optional<std::string>& locale) {
  VoiceArguments out;
  out.engine = engine;
  auto device = wake_listener::validate_input_device_id(input_device_id);
  if (!device) return std::unexpected(device.error());
  if (*device) out.input_device = mic_capture::InputChoice::explicit_id(std::move(**device));
  if (locale) {
    auto t = trim(*locale);
    if (!t.empty()) {
      if (!valid_locale_text(t)) return std::unexpected(std::string(kBadLocale));
      out.locale = std::move(t);
    }
  }
  return out;
}

}  // namespace app_lib::dictation_engine_windows
