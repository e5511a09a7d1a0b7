#include "platform/spelling/hunspell.hpp"

#include <hunspell/hunspell.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/text/utf8.hpp"
#include "platform/shared_library.hpp"

namespace platform::spelling {

namespace fs = std::filesystem;

namespace {

struct Api {
  decltype(&::Hunspell_create) create = nullptr;
  decltype(&::Hunspell_destroy) destroy = nullptr;
  decltype(&::Hunspell_spell) spell = nullptr;
};

// The library, bound once; the error text when it cannot be had.
const std::expected<Api, std::string>& api() {
  static const std::expected<Api, std::string> loaded = []() -> std::expected<Api, std::string> {
    auto lib = SharedLibrary::open("libhunspell-1.7.so.0", "spell checking", "libhunspell-1.7-0");
    if (!lib) return std::unexpected(lib.error());
    Api a;
    if (auto b = lib->bind(a.create, "Hunspell_create"); !b) return std::unexpected(b.error());
    if (auto b = lib->bind(a.destroy, "Hunspell_destroy"); !b) return std::unexpected(b.error());
    if (auto b = lib->bind(a.spell, "Hunspell_spell"); !b) return std::unexpected(b.error());
    return a;
  }();
  return loaded;
}

struct Checker {
  std::mutex mutex;
  Hunhandle* handle = nullptr;
  Checker() = default;
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  ~Checker() {
    if (handle != nullptr && api()) api()->destroy(handle);
  }
};

std::mutex checkers_mutex;
std::map<std::string, std::shared_ptr<Checker>>& checkers() {
  static std::map<std::string, std::shared_ptr<Checker>> table;
  return table;
}

std::shared_ptr<Checker> checker_for(std::string_view language) {
  const auto& a = api();
  if (!a) return nullptr;
  auto base = find_dictionary(language, dictionary_folders());
  if (!base) return nullptr;
  const std::string key = base->string();
  std::lock_guard lock(checkers_mutex);
  auto& slot = checkers()[key];
  if (!slot) {
    const std::string aff = key + ".aff";
    const std::string dic = key + ".dic";
    Hunhandle* handle = a->create(aff.c_str(), dic.c_str());
    if (handle == nullptr) return nullptr;
    slot = std::make_shared<Checker>();
    slot->handle = handle;
  }
  return slot;
}

std::string normalised_tag(std::string_view language) {
  std::string out(language);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

bool word_char(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) || u_isdigit(static_cast<UChar32>(cp));
}

}  // namespace

std::vector<fs::path> dictionary_folders() {
  std::vector<fs::path> out;
  if (const char* dicpath = std::getenv("DICPATH"); dicpath != nullptr && *dicpath != '\0') {
    std::string_view rest = dicpath;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view part = rest.substr(0, colon);
      if (!part.empty()) out.emplace_back(std::string(part));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  out.emplace_back("/usr/share/hunspell");
  out.emplace_back("/usr/share/myspell");
  return out;
}

std::optional<fs::path> find_dictionary(std::string_view language, const std::vector<fs::path>& folders) {
  const std::string tag = normalised_tag(language);
  if (tag.empty() || tag.find('/') != std::string::npos || tag.find('.') != std::string::npos) return std::nullopt;
  std::error_code ec;
  for (const auto& folder : folders) {
    const fs::path base = folder / tag;
    if (fs::is_regular_file(fs::path(base).concat(".dic"), ec) && fs::is_regular_file(fs::path(base).concat(".aff"), ec))
      return base;
  }
  if (tag.find('_') != std::string::npos) return std::nullopt;
  for (const auto& folder : folders) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(tag + "_") && name.ends_with(".dic")) names.push_back(name.substr(0, name.size() - 4));
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
      if (fs::is_regular_file(folder / (name + ".aff"), ec)) return folder / name;
  }
  return std::nullopt;
}

std::vector<std::string> preferred_languages() {
  std::vector<std::string> out;
  auto add = [&](std::string_view value) {
    const auto cut = value.find_first_of(".@");
    value = value.substr(0, cut);
    if (value.empty() || value == "C" || value == "POSIX") return;
    std::string tag(value);
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  };
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      add(value);
      break;
    }
  return out;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  std::string pending;  // apostrophes and hyphens after the word so far
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
    pending.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = base::text::next_code_point(text, pos);
    if (word_char(cp)) {
      if (pending.size() == 1) word += pending;
      else if (!pending.empty()) flush();
      pending.clear();
      word.append(text.substr(at, pos - at));
    } else if ((cp == '\'' || cp == U'\u2019' || cp == '-') && !word.empty()) {
      pending += cp == '-' ? '-' : '\'';
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::optional<std::string> Hunspell::load_error() {
  const auto& a = api();
  if (a) return std::nullopt;
  return a.error();
}

bool Hunspell::can_check(std::string_view language) { return checker_for(language) != nullptr; }

std::optional<bool> Hunspell::has_misspelling(std::string_view language, std::string_view text) {
  auto checker = checker_for(language);
  if (!checker) return std::nullopt;
  const auto& a = api();
  const std::string valid = base::text::decode_utf8_lossy(text);
  std::lock_guard lock(checker->mutex);
  for (const auto& word : words_of(valid))
    if (a->spell(checker->handle, word.c_str()) == 0) return true;
  return false;
}

}  // namespace platform::spelling
