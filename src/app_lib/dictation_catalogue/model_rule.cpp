#include "app_lib/dictation_catalogue/model_rule.hpp"

#include <algorithm>

namespace app_lib::dictation_model_rule {

namespace dc = dictation_catalogue;

namespace {

bool serves_all(const dc::DictationModelEntry& entry, const std::vector<std::string>& languages) {
  if (!entry.languages) return true;
  return std::all_of(languages.begin(), languages.end(), [&](const std::string& code) {
    return std::find(entry.languages->begin(), entry.languages->end(), code) != entry.languages->end();
  });
}

const dc::DictationModelEntry* builtin_of(const std::vector<dc::DictationModelEntry>& catalogue) {
  for (const auto& entry : catalogue) {
    if (entry.builtin) return &entry;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> normalize_languages(const std::vector<std::string>& languages) {
  std::vector<std::string> out;
  for (const std::string& item : languages) {
    std::string_view s = item;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
      s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
      s.remove_suffix(1);
    }
    s = s.substr(0, s.find_first_of("-_"));
    if (s.empty()) continue;
    std::string code(s);
    for (char& c : code) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
  }
  return out;
}

std::string model_for_languages(const std::vector<std::string>& languages,
                                const std::vector<dc::DictationModelEntry>& catalogue) {
  const std::vector<std::string> codes = normalize_languages(languages);
  const dc::DictationModelEntry* builtin = builtin_of(catalogue);
  const std::string fallback = builtin != nullptr ? builtin->id : std::string();
  if (codes.empty()) return fallback;
  auto find = [&](std::string_view id) -> const dc::DictationModelEntry* {
    for (const auto& entry : catalogue) {
      if (entry.id == id && !entry.builtin) return &entry;
    }
    return nullptr;
  };
  for (const std::string& code : codes) {
    std::string_view candidate = code == "en"                                  ? "x-asr-stream"
                                 : code == "zh" || code == "ja" || code == "ko" ? "qwen3-asr"
                                                                                : "parakeet-v3";
    const dc::DictationModelEntry* entry = find(candidate);
    if (entry != nullptr && serves_all(*entry, codes)) return entry->id;
  }
  for (const auto& entry : catalogue) {
    if (entry.id == "qwen3-asr") {
      if (serves_all(entry, codes)) return entry.id;
      break;
    }
  }
  return fallback;
}

std::string model_for_languages(const std::vector<std::string>& languages) {
  return model_for_languages(languages, dc::entries());
}

}  // namespace app_lib::dictation_model_rule
