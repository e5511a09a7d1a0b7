#pragma once
// Whether a heard text is correctly spelled in the user's language, asked of the system's
// spell-checking service (Hunspell here). Blocking: callers run it on the blocking pool.
#include <optional>
#include <string>
#include <vector>

namespace app_lib::dictation_vocabulary::spell_check {

enum class SpellingAnswer { Correct, Misspelled, Undetermined };

// The system's spell-checking service (the platform's checker factory). Every failure is a
// nullopt / false answer; none throws.
class SpellCheckService {
 public:
  virtual ~SpellCheckService() = default;
  // The checker factory can be created.
  virtual bool available() const = 0;
  // The user's preferred UI languages, most preferred first.
  virtual std::vector<std::string> preferred_ui_languages() const = 0;
  // Whether the language is supported; nullopt when the question itself failed.
  virtual std::optional<bool> supports(const std::string& language) const = 0;
  // Whether a checker for the language can be created.
  virtual bool create_checker(const std::string& language) const = 0;
  // Checks the whole text: nullopt when the check or its error enumeration failed, otherwise
  // whether at least one spelling error was found.
  virtual std::optional<bool> has_error(const std::string& language, const std::u16string& text) const = 0;
};

// The service of this host: Hunspell with the installed dictionaries.
const SpellCheckService& system_service();

// Tries the given language tags in order ("_" asked as "-"); with none, the parts of the first
// preferred UI language from the longest to the bare language.
SpellingAnswer check_spelling(const std::string& text, const std::vector<std::string>& languages,
                              const SpellCheckService& service = system_service());

// The command's boolean: true for correct and undetermined.
inline bool spelled_acceptably(SpellingAnswer answer) { return answer != SpellingAnswer::Misspelled; }

}  // namespace app_lib::dictation_vocabulary::spell_check
