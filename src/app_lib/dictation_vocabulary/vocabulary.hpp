#pragma once
// The user's vocabulary and the matcher compiled from it. The web UI sends the whole list with
// `set_dictation_vocabulary`; the list is normalised, the built-in word "Korvel" is put first,
// and an immutable VocabularyMatcher is built and swapped in. Every transcript sent to the web UI
// is corrected with the matcher in force.
//
// Threads: DictationVocabulary may be used from any thread. Its reader-writer lock is held only
// to copy or swap the matcher handle; building and matching run without it, on the caller's
// thread. A VocabularyMatcher is never changed after it is built, so a snapshot may be used on
// any number of threads at once.
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/read.hpp"

namespace app_lib::dictation_vocabulary {

inline constexpr std::string_view kLogTarget = "app_lib::dictation_vocabulary";

// Limits applied when a list is set.
inline constexpr std::size_t kMaxWords = 200;
inline constexpr std::size_t kMaxTextChars = 100;
inline constexpr std::size_t kMaxHeardAs = 10;
inline constexpr std::size_t kMaxHeardAsKeys = 4;
inline constexpr std::size_t kMaxContextChars = 40;
inline constexpr std::size_t kMaxContexts = 8;
inline constexpr std::size_t kMinVariantChars = 4;

using ContextPair = std::pair<std::string, std::string>;  // left word, right word

struct HeardAs {
  std::string text;
  bool real_word = false;
  std::vector<ContextPair> contexts;
  bool operator==(const HeardAs&) const = default;
};

struct VocabularyWord {
  std::string text;
  bool real_word = false;
  std::vector<HeardAs> heard_as;
  bool operator==(const VocabularyWord&) const = default;
};

// Read from an object (text and real_word required, the list optional) or from an array of the
// first two or all three fields.
void json_read(const base::json::Node& node, HeardAs& out);
void json_read(const base::json::Node& node, VocabularyWord& out);
void json_write(base::json::Ordered& out, const HeardAs& value);
void json_write(base::json::Ordered& out, const VocabularyWord& value);

namespace built_in {
inline constexpr std::string_view kWord = "Korvel";
inline constexpr std::string_view kHeardAs = "Karvel";
// The trimmed text when it has at most 100 characters and at least one key; else nothing.
std::optional<std::string> valid_text(std::string_view text);
// The list with the built-in word first (taken from the list when the user has it).
std::vector<VocabularyWord> built_in_words(std::vector<VocabularyWord> words);
}  // namespace built_in

// Drops invalid words, spellings and context pairs and cuts the lists to their limits.
std::vector<VocabularyWord> normalize(const std::vector<VocabularyWord>& words);

namespace spelling {
// The heard text is the word written apart, or one insertion, substitution or swap of adjacent
// letters away (compared on the concatenated keys; words of at least 4 characters only).
bool is_spelling_variant(std::string_view heard, std::string_view word);
}  // namespace spelling

namespace matcher {

struct MatchEntry {
  std::vector<std::string> keys;
  std::string replacement;
  std::string prefix;  // leading non-alphanumeric run of the replacement
  std::string suffix;  // trailing non-alphanumeric run of the replacement
  std::vector<ContextPair> contexts;
  bool requires_affixes = false;
};

// First key -> entries, most keys first, equal counts in insertion order.
using Table = std::unordered_map<std::string, std::vector<MatchEntry>>;

struct VocabularyMatcher {
  std::vector<VocabularyWord> words;  // the normalised list, built-in word first
  Table unconditional;
  Table contextual;
};

void insert_entry(Table& table, std::vector<std::string> keys, const std::string& replacement,
                  std::vector<ContextPair> contexts, bool from_word);
// Builds from a final list (normalised, built-in word included).
VocabularyMatcher build_matcher(std::vector<VocabularyWord> words);

struct Applied {
  std::string text;
  std::size_t replacements = 0;
};
// One pass: the text (an unchanged copy when nothing was replaced) and the number of replacements.
Applied apply_table(std::string_view text, const Table& table, bool use_contexts);
// The unconditional pass, then with use_contexts the context pass; nothing when nothing changed.
std::optional<Applied> apply(const VocabularyMatcher& matcher, std::string_view text, bool use_contexts);

}  // namespace matcher

using MatcherHandle = std::shared_ptr<const matcher::VocabularyMatcher>;

// The application's vocabulary: a reader-writer lock around the current matcher handle.
class DictationVocabulary {
 public:
  DictationVocabulary();  // the built-in word alone
  MatcherHandle snapshot() const;
  void replace(MatcherHandle matcher);

 private:
  mutable std::shared_mutex mutex_;
  MatcherHandle matcher_;
};

// Normalises the list, adds the built-in word, builds and swaps in the new matcher.
void set_vocabulary(DictationVocabulary& vocabulary, const std::vector<VocabularyWord>& words);
MatcherHandle snapshot(const DictationVocabulary& vocabulary);

// The words in force for the polish prompt: each word's text and its heard-as spellings.
struct PromptForm {
  std::string text;
  bool real_word = false;
  bool operator==(const PromptForm&) const = default;
};
struct PromptWord {
  std::string text;
  std::vector<PromptForm> heard_as;
  bool operator==(const PromptWord&) const = default;
};
std::vector<PromptWord> prompt_words(const DictationVocabulary& vocabulary);

}  // namespace app_lib::dictation_vocabulary
