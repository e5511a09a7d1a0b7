#include "app_lib/dictation_spoken_languages/spoken_languages.hpp"

#include <algorithm>
#include <mutex>

#include "app_lib/dictation_engine_windows/engine.hpp"
#include "base/log.hpp"

namespace app_lib::dictation_spoken_languages {

namespace {

std::mutex setting_mutex;
std::optional<std::vector<std::string>> setting;

}  // namespace

std::expected<std::string, std::string> normalize_language(std::string_view text) {
  return dictation_engine_windows::normalize_locale(std::string(text));
}

std::optional<std::vector<std::string>> normalized(const std::optional<std::vector<std::string>>& languages,
                                                   const Normalizer& normalize) {
  if (!languages) return std::nullopt;
  std::vector<std::string> codes;
  const std::size_t n = std::min(languages->size(), kMaxEntries);
  for (std::size_t i = 0; i < n; ++i) {
    auto code = normalize((*languages)[i]);
    if (!code || *code == "auto") continue;
    if (std::find(codes.begin(), codes.end(), *code) != codes.end()) continue;
    codes.push_back(std::move(*code));
  }
  if (codes.empty()) return std::nullopt;
  return codes;
}

void set(const std::optional<std::vector<std::string>>& languages, const Normalizer& normalize) {
  auto value = normalized(languages, normalize);
  std::lock_guard lock(setting_mutex);
  if (value != setting && base::log::enabled(base::log::Level::Info, kLogTarget)) {
    std::string joined;
    if (value) {
      for (const auto& code : *value) joined += (joined.empty() ? "" : ",") + code;
    } else {
      joined = "default";
    }
    base::log::info(kLogTarget, "dictation: spoken languages {}", joined);
  }
  setting = std::move(value);
}

std::optional<std::vector<std::string>> get() {
  std::lock_guard lock(setting_mutex);
  return setting;
}

}  // namespace app_lib::dictation_spoken_languages
