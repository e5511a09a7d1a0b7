#pragma once
// The languages the user speaks when dictating: one process-wide setting in memory, replaced
// whole by `set_spoken_languages`, read by the dictation engines. Unset at start-up.
//
// Threads: safe from any thread; the setting's mutex is held only to compare and replace, or
// copy, the value.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::dictation_spoken_languages {

inline constexpr std::string_view kLogTarget = "app_lib::dictation_spoken_languages";
inline constexpr std::size_t kMaxEntries = 99;

// A language text to the engines' code ("auto" for automatic), or an error for a text outside
// the table.
using Normalizer = std::function<std::expected<std::string, std::string>(std::string_view)>;

// The engines' language table: a tag's primary language as the table writes it ("en-US" -> "en",
// "nb" -> "no"), "auto" as itself; a language outside the table is an error.
std::expected<std::string, std::string> normalize_language(std::string_view text);

// The codes of the first 99 entries that normalise, without "auto" and repeats; nothing when none.
std::optional<std::vector<std::string>> normalized(const std::optional<std::vector<std::string>>& languages,
                                                   const Normalizer& normalize = normalize_language);

// Normalises and stores; logs "dictation: spoken languages <codes|default>" when it changed.
void set(const std::optional<std::vector<std::string>>& languages, const Normalizer& normalize = normalize_language);
// A copy of the setting (nothing when unset).
std::optional<std::vector<std::string>> get();

}  // namespace app_lib::dictation_spoken_languages
