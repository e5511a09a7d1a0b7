// The vocabulary matcher on the example texts of each rule (heard-as phrases, restored spellings,
// affixes, learned contexts, sentence ends, capitalisation), the normalisation limits and the
// built-in word.
#include <gtest/gtest.h>

#include "app_lib/dictation_vocabulary/tokens.hpp"
#include "app_lib/dictation_vocabulary/vocabulary.hpp"

namespace dictation_vocabulary_matcher_test {

namespace dv = app_lib::dictation_vocabulary;
using dv::HeardAs;
using dv::VocabularyWord;

dv::matcher::VocabularyMatcher matcher_of(std::vector<VocabularyWord> words) {
  return dv::matcher::build_matcher(dv::built_in::built_in_words(dv::normalize(words)));
}

// The corrected text (the input itself when nothing was replaced) and the count.
std::pair<std::string, std::size_t> run(const dv::matcher::VocabularyMatcher& m, std::string_view text) {
  auto applied = dv::matcher::apply(m, text, true);
  if (!applied) return {std::string(text), 0};
  return {applied->text, applied->replacements};
}

struct Case {
  std::string in;
  std::string out;
  std::size_t count;
};

void expect_cases(const dv::matcher::VocabularyMatcher& m, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [text, count] = run(m, c.in);
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(count, c.count);
  }
}

TEST(VocabularyMatcher, RestoresSpellingsAndReplacesHeardAsPhrases) {
  const auto m = matcher_of({
      {"GitHub", false, {}},
      {"GitHub Actions", false, {}},
      {"Apple", true, {}},
      {"iPhone", true, {}},
      {"kubectl", false, {{"cube control", false, {}}}},
  });
  expect_cases(m, {
                      {"push to github's main branch.", "push to GitHub's main branch.", 1},
                      {"(github),", "(GitHub),", 1},
                      {"GitHub is down", "GitHub is down", 0},
                      {"github actions failed", "GitHub Actions failed", 1},
                      {"apple", "apple", 0},
                      {"iphone", "iPhone", 1},
                      {"Cube control is up.", "Kubectl is up.", 1},
                      {"run cube control now", "run kubectl now", 1},
                      {"done. Cube control next", "done. Kubectl next", 1},
                      {"cube. Control", "cube. Control", 0},
                      {"cube - control", "cube - control", 0},
                      {"", "", 0},
                      {" \t\n", " \t\n", 0},
                  });
}

TEST(VocabularyMatcher, AffixesOfTheWordItself) {
  const auto m = matcher_of({
      {"Yahoo!", false, {{"ya who", false, {}}}},
      {".htaccess", false, {{"dot htaccess", false, {}}}},
  });
  expect_cases(m, {
                      {"yahoo!,", "Yahoo!,", 1},
                      {"yahoo", "yahoo", 0},
                      {"ya, who", "Yahoo!", 1},
                      {"edit the dot htaccess file.", "edit the .htaccess file.", 1},
                      {".dot htaccess", ".htaccess", 1},
                      {"htaccess", "htaccess", 0},
                  });
}

TEST(VocabularyMatcher, OrdinaryWordsOnlyNearbyOrInTheirLearnedContexts) {
  const auto m = matcher_of({
      {"Figma", false, {{"sigma", true, {}}, {"pigment", true, {{"The", "file"}}}}},
      {"Docker", false, {{"dock", true, {{"the big", "file"}}}}},
  });
  expect_cases(m, {
                      {"a sigma here", "a Figma here", 1},
                      {"open the pigment file", "open the Figma file", 1},
                      {"mix the pigment well", "mix the pigment well", 0},
                      {"pigment file", "pigment file", 0},
                      {"open the big dock file", "open the big dock file", 0},
                  });
  // Speech segments take the unconditional table alone.
  EXPECT_EQ(dv::matcher::apply_table("open the pigment file", m.unconditional, false).replacements, 0u);
}

TEST(VocabularyMatcher, EarlierWordWinsASharedHeardAs) {
  const auto m = matcher_of({{"Nginx", false, {{"engine x", false, {}}}}, {"EngineX", false, {{"engine x", false, {}}}}});
  expect_cases(m, {{"start engine x", "start Nginx", 1}});
}

TEST(VocabularyMatcher, SpellingVariants) {
  struct V {
    const char* heard;
    const char* word;
    bool variant;
  };
  for (const V& v : std::vector<V>{{"git hub", "GitHub", true},
                                   {"sigma", "Figma", true},
                                   {"figmas", "Figma", true},
                                   {"fgima", "Figma", true},
                                   {"fig", "Figma", false},
                                   {"sigmo", "Figma", false},
                                   {"gat", "Git", false}}) {
    SCOPED_TRACE(v.heard);
    EXPECT_EQ(dv::spelling::is_spelling_variant(v.heard, v.word), v.variant);
  }
}

TEST(VocabularyNormalisation, LimitsAndDrops) {
  std::vector<VocabularyWord> words;
  words.push_back({"...", false, {}});
  words.push_back({"   ", false, {}});
  words.push_back({std::string(101, 'a'), false, {}});
  VocabularyWord many{"  Many  ", false, {}};
  many.heard_as.push_back({"one two three four five", false, {}});
  for (int i = 0; i < 12; ++i) many.heard_as.push_back({"form" + std::to_string(i), false, {}});
  HeardAs contexts{"ctx", true, {}};
  for (int i = 0; i < 9; ++i) contexts.contexts.push_back({" l" + std::to_string(i) + " ", "r"});
  contexts.contexts.push_back({std::string(41, 'x'), "r"});
  many.heard_as.insert(many.heard_as.begin(), contexts);
  words.push_back(many);
  for (int i = 0; i < 205; ++i) words.push_back({"word" + std::to_string(i), false, {}});
  const auto normal = dv::normalize(words);
  ASSERT_EQ(normal.size(), 200u);
  EXPECT_EQ(normal[0].text, "Many");
  ASSERT_EQ(normal[0].heard_as.size(), 10u);
  EXPECT_EQ(normal[0].heard_as[0].text, "ctx");
  ASSERT_EQ(normal[0].heard_as[0].contexts.size(), 8u);
  EXPECT_EQ(normal[0].heard_as[0].contexts.front(), (dv::ContextPair{"l1", "r"}));
  EXPECT_EQ(normal[0].heard_as[1].text, "form0");
  EXPECT_EQ(normal.back().text, "word198");
}

TEST(VocabularyBuiltInWord, KorvelFirstWithKarvel) {
  auto m = matcher_of({});
  ASSERT_EQ(m.words.size(), 1u);
  EXPECT_EQ(m.words[0].text, "Korvel");
  expect_cases(m, {{"karvel is ready", "Korvel is ready", 1}});

  m = matcher_of({{"Other", false, {}}, {"KORVEL", true, {{"corvell", false, {}}}}});
  ASSERT_EQ(m.words.size(), 2u);
  EXPECT_EQ(m.words[0].text, "Korvel");
  EXPECT_FALSE(m.words[0].real_word);
  ASSERT_EQ(m.words[0].heard_as.size(), 2u);
  EXPECT_EQ(m.words[0].heard_as[0].text, "corvell");
  EXPECT_EQ(m.words[0].heard_as[1].text, "Karvel");

  m = matcher_of({{"Carvel", false, {{"karvel", false, {}}}}});
  EXPECT_TRUE(m.words[0].heard_as.empty());
}

TEST(VocabularyState, SnapshotsOutliveReplacement) {
  dv::DictationVocabulary vocabulary;
  auto before = vocabulary.snapshot();
  dv::set_vocabulary(vocabulary, {{"GitHub", false, {{"git hub", false, {}}}}});
  EXPECT_EQ(before->words.size(), 1u);
  const auto words = dv::prompt_words(vocabulary);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1].text, "GitHub");
  EXPECT_EQ(words[1].heard_as, (std::vector<dv::PromptForm>{{"git hub", false}}));
}

TEST(VocabularyTokens, BoundsAndPossessives) {
  struct T {
    std::string text;
    std::string key;
    std::string trailing;
  };
  for (const T& t : std::vector<T>{{"github's", "github", "'s"},
                                   {"A's", "a", "'s"},
                                   {"it\u2019s", "it", "\u2019s"},
                                   {"AB'S", "ab", "'S"},
                                   {"Bob\u2019s.", "bob", "\u2019s."},
                                   {"ABC'S", "abc", "'S"},
                                   {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", ""},
                                   {"--", "", ""}}) {
    SCOPED_TRACE(t.text);
    const auto tokens = dv::tokens::tokenize(t.text);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(dv::tokens::key_of(t.text, tokens[0]), t.key);
    EXPECT_EQ(t.text.substr(tokens[0].stem_end), t.trailing);
  }
  EXPECT_EQ(dv::tokens::tokenize("a\u00A0b\u3000c").size(), 3u);
}

TEST(VocabularyTokens, LearnedContexts) {
  using LC = dv::tokens::LearnedContext;
  EXPECT_EQ(dv::tokens::learned_context("open the pigment file", 2, 3), (LC{"pigment", "the", "file"}));
  EXPECT_EQ(dv::tokens::learned_context("Done. Pigment file.", 1, 2), (LC{"pigment", "", "file"}));
  EXPECT_EQ(dv::tokens::learned_context("open the pigment. File", 2, 3), (LC{"pigment", "the", ""}));
  EXPECT_EQ(dv::tokens::learned_context("see - plus", 0, 3), (LC{"see plus", "", ""}));
  EXPECT_EQ(dv::tokens::learned_context("see - plus", 1, 2), std::nullopt);
  EXPECT_EQ(dv::tokens::learned_context("see - plus", 2, 2), std::nullopt);
  EXPECT_EQ(dv::tokens::learned_context("see - plus", 2, 4), std::nullopt);
  EXPECT_TRUE(dv::tokens::ends_sentence("end.\u201D)", dv::tokens::tokenize("end.\u201D)")[0]));
  EXPECT_FALSE(dv::tokens::ends_sentence("\")", dv::tokens::tokenize("\")")[0]));
}

}  // namespace dictation_vocabulary_matcher_test
