#pragma once
// The user's languages as the desktop knows them: the preferred display languages (the locale
// settings of the session) and the languages of the installed keyboard layouts. They steer which
// dictation models and reply voices are prepared.
//
// Threads: every function may be called from any thread; none keeps state.
#include <string>
#include <vector>

namespace app_lib::keyboard_languages {

// The preferred display languages as language names ("de-DE"), most preferred first; empty when
// the session names none.
std::vector<std::string> preferred_ui_languages();

// The language codes of locale names, in order: each trimmed, cut before its first "_" or "-",
// lower-cased; empty ones and repeats left out.
std::vector<std::string> layout_languages_of(const std::vector<std::string>& locale_names);

// The languages of the keyboard layouts of the running desktop ("de", "en"); empty without a
// desktop or when its layouts cannot be read.
std::vector<std::string> keyboard_layout_languages();

// The preferred display languages followed by `extra`, repeats kept.
std::vector<std::string> user_languages(const std::vector<std::string>& extra);

}  // namespace app_lib::keyboard_languages
