// The spoken languages an engine can take, and the preparation of the system recogniser for one.
#include <algorithm>

#include "app_lib/dictation_catalogue/default_engine.hpp"
#include "app_lib/dictation_engine_windows/engine.hpp"

namespace app_lib::dictation_engine_windows {

nlohmann::json serialize_supported_locales(const SupportedLocales& locales) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [id, name] : locales.locales) list.push_back(nlohmann::ordered_json{{"id", id}, {"name", name}});
  nlohmann::ordered_json out;
  out["locales"] = std::move(list);
  out["default_id"] = locales.default_id;
  return nlohmann::json::parse(out.dump());
}

SupportedLocales on_device_supported_locales() {
  std::vector<LanguageEntry> sorted = dictation_languages();
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) { return lower(a.name) < lower(b.name); });
  SupportedLocales out;
  out.locales.emplace_back("auto", "Automatic");
  for (const auto& e : sorted) out.locales.emplace_back(std::string(e.code), std::string(e.name));
  out.default_id = "auto";
  return out;
}

std::expected<SupportedLocales, std::string> dictation_supported_locales(const SpeechApp& app,
                                                                         const std::optional<std::string>& engine) {
  const std::string chosen = engine ? *engine : (app.default_engine ? app.default_engine() : dictation_default::default_engine());
  if (chosen == kWhisper) return on_device_supported_locales();
  auto listed = list_windows_speech_languages(app);
  if (!listed) return std::unexpected(listed.error());
  SupportedLocales out;
  for (const auto& l : listed->languages) out.locales.emplace_back(l.tag, l.display_name);
  out.default_id = listed->default_tag;
  return out;
}

nlohmann::json serialize_system_speech_status(const SystemSpeechStatus& status) {
  return nlohmann::json{{"ready", status.ready},
                        {"locale", status.locale ? nlohmann::json(*status.locale) : nlohmann::json()},
                        {"error", status.error ? nlohmann::json(*status.error) : nlohmann::json()}};
}

std::expected<std::optional<std::string>, std::string> validate_speech_locale(const std::optional<std::string>& locale) {
  if (!locale) return std::optional<std::string>();
  const auto* ws = " \t\r\n\f\v";
  const auto b = locale->find_first_not_of(ws);
  if (b == std::string::npos) return std::optional<std::string>();
  const std::string t = locale->substr(b, locale->find_last_not_of(ws) - b + 1);
  if (!valid_locale_text(t)) return std::unexpected(std::string(kBadLocale));
  if (t.size() == 4 && std::equal(t.begin(), t.end(), "auto", [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == y;
      })) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(t);
}

SystemSpeechStatus prepare_system_speech_blocking(WindowsStt& state, const std::shared_ptr<SpeechApp>& app,
                                                  const std::optional<std::string>& locale) {
  auto resolved = resolve_windows_locale(*app, locale);
  if (!resolved) return {false, locale, resolved.error()};
  auto prepared = prepare_windows_speech(state, app, *resolved);
  if (!prepared) return {false, *resolved, prepared.error()};
  return {true, *resolved, std::nullopt};
}

}  // namespace app_lib::dictation_engine_windows
