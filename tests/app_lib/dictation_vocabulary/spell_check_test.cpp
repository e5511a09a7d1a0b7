// The spell check of heard text against a fake speller: language order, tag spelling, unsupported
// languages and the three answers.
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app_lib/dictation_vocabulary/spell_check.hpp"

namespace spell_check_test {

namespace sc = app_lib::dictation_vocabulary::spell_check;

struct FakeSpeller final : sc::SpellCheckService {
  std::vector<std::string> preferred;
  std::set<std::string> supported;
  std::set<std::string> known_words = {"hello", "world"};
  mutable std::vector<std::string> asked;
  bool available() const override { return true; }
  std::vector<std::string> preferred_ui_languages() const override { return preferred; }
  std::optional<bool> supports(const std::string& language) const override {
    asked.push_back(language);
    return supported.contains(language);
  }
  bool create_checker(const std::string&) const override { return true; }
  std::optional<bool> has_error(const std::string&, const std::u16string& text) const override {
    std::string word, utf8(text.begin(), text.end());
    std::istringstream in(utf8);
    while (in >> word)
      if (!known_words.contains(word)) return true;
    return false;
  }
};

TEST(SpellCheck, LanguagesAndAnswers) {
  FakeSpeller s;
  s.preferred = {"en-GB", "fr-FR"};
  s.supported = {"en"};
  EXPECT_EQ(sc::check_spelling("hello world", {}, s), sc::SpellingAnswer::Correct);
  EXPECT_EQ(s.asked, (std::vector<std::string>{"en-GB", "en"}));  // whole tag first, then the bare language
  EXPECT_EQ(sc::check_spelling("hello wrold", {}, s), sc::SpellingAnswer::Misspelled);
  EXPECT_FALSE(sc::spelled_acceptably(sc::SpellingAnswer::Misspelled));

  s.asked.clear();
  s.supported = {"pt-BR"};
  EXPECT_EQ(sc::check_spelling("hello", {"xx_YY", "pt_BR"}, s), sc::SpellingAnswer::Correct);
  EXPECT_EQ(s.asked, (std::vector<std::string>{"xx-YY", "pt-BR"}));

  s.supported.clear();
  EXPECT_EQ(sc::check_spelling("hello", {"de"}, s), sc::SpellingAnswer::Undetermined);
  EXPECT_TRUE(sc::spelled_acceptably(sc::SpellingAnswer::Undetermined));
  s.preferred.clear();
  EXPECT_EQ(sc::check_spelling("hello", {}, s), sc::SpellingAnswer::Undetermined);
  EXPECT_EQ(sc::check_spelling("hello", {"en"}), sc::SpellingAnswer::Correct);  // Hunspell's English dictionary
}

}  // namespace spell_check_test
