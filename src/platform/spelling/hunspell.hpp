#pragma once
// Hunspell as the system's spell checker: dictionaries found as "<lang>_<REGION>.aff/.dic" pairs
// in the dictionary folders ($DICPATH's folders, then /usr/share/hunspell and /usr/share/myspell),
// the library loaded at the first check.
//
// Threads: every call is safe from any thread; checks of one language are serialised (a Hunspell
// handle is not safe for concurrent use). Checkers stay loaded for the process's life.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::spelling {

// The folders searched for dictionaries, in order.
std::vector<std::filesystem::path> dictionary_folders();

// The dictionary of a language tag ("en-US", "en_US" or a bare "en", which takes the first
// "en_*" dictionary by name): the path without its extension, or nothing.
std::optional<std::filesystem::path> find_dictionary(std::string_view language,
                                                     const std::vector<std::filesystem::path>& folders);

// The user's preferred languages from LANGUAGE, LC_ALL, LC_MESSAGES and LANG ("en_US.UTF-8"
// becomes "en-US"; "C" and "POSIX" are left out), most preferred first, without repeats.
std::vector<std::string> preferred_languages();

// The words of a text that a dictionary checks: runs of letters, digits, apostrophes and
// hyphens inside a word, with leading and trailing apostrophes and hyphens dropped.
std::vector<std::string> words_of(std::string_view text);

class Hunspell {
 public:
  // Whether the library loads; the error text when it does not.
  static std::optional<std::string> load_error();
  // Whether a checker for the language exists (library and dictionary both there).
  static bool can_check(std::string_view language);
  // Nothing when no checker can be made; otherwise whether some word of the text is misspelled.
  static std::optional<bool> has_misspelling(std::string_view language, std::string_view text);
};

}  // namespace platform::spelling
