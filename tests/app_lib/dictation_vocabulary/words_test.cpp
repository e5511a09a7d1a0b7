// Word fixes, the corrected voice-transcript events, the heard-as classification (against a fake
// speller and against Hunspell with Debian's US English dictionary) and the spoken languages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/dictation_spoken_languages/spoken_languages.hpp"
#include "app_lib/dictation_vocabulary/classify.hpp"
#include "app_lib/dictation_vocabulary/text_edit.hpp"
#include "app_lib/dictation_vocabulary/vocabulary.hpp"
#include "app_lib/dictation_vocabulary/voice_events.hpp"
#include "peers/log_capture.hpp"
#include "platform/spelling/hunspell.hpp"

namespace dictation_vocabulary_words_test {

namespace dv = app_lib::dictation_vocabulary;
namespace te = app_lib::dictation_vocabulary::text_edit;
using nlohmann::ordered_json;

TEST(WordFix, ReplacesTheRangeKeepingItsPunctuation) {
  EXPECT_EQ(te::replace_range("(cube control),", 0, 2, "kubectl"), "(kubectl),");
  EXPECT_EQ(te::replace_range("(cube control),", 0, 2, "  "), std::nullopt);
  EXPECT_EQ(te::replace_range("the sigma's file", 1, 2, " Figma "), "the Figma's file");
  EXPECT_EQ(te::replace_range("a b", 1, 1, "x"), std::nullopt);
  EXPECT_EQ(te::replace_range("a b", 1, 3, "x"), std::nullopt);
  EXPECT_EQ(te::range_keys("see - plus", 1, 2), std::nullopt);

  const std::vector<std::string> keys{"cube", "control"};
  EXPECT_EQ(te::replace_unique("Run cube control. Then stop.", keys, "kubectl"), "Run kubectl. Then stop.");
  EXPECT_EQ(te::replace_unique("cube control and cube control", keys, "kubectl"), std::nullopt);
  EXPECT_EQ(te::replace_unique("nothing here", keys, "kubectl"), std::nullopt);
}

class VoiceEvents : public ::testing::Test {
 protected:
  VoiceEvents() { dv::set_vocabulary(vocabulary_, {{"GitHub", false, {{"pigment", true, {{"the", "file"}}}}}}); }
  dv::DictationVocabulary vocabulary_;
  peers::LogCapture log_;
};

TEST_F(VoiceEvents, TranscriptsAreCorrectedWithTheTextAsHeardBeside) {
  ordered_json payload{{"kind", "final"}, {"text", "open github"}, {"capture_id", "c1"}};
  dv::correct_voice_payload(&vocabulary_, "voice-transcript", payload);
  EXPECT_EQ(payload.dump(), R"({"kind":"final","text":"open GitHub","capture_id":"c1","uncorrected_text":"open github"})");
  EXPECT_TRUE(log_.has(base::log::Level::Info, "app_lib::dictation_vocabulary",
                       "[voice] vocabulary corrected kind=final replacements=1"));

  payload = {{"kind", "partial"}, {"text", "open github"}};
  const auto before = log_.records().size();
  dv::correct_voice_payload(&vocabulary_, "voice-transcript", payload);
  EXPECT_EQ(payload["text"], "open GitHub");
  EXPECT_EQ(log_.records().size(), before);

  payload = {{"kind", "final"}, {"text", "nothing to do"}};
  dv::correct_voice_payload(&vocabulary_, "voice-transcript", payload);
  EXPECT_FALSE(payload.contains("uncorrected_text"));

  // Segments take the unconditional words only; learned contexts apply to the text alone.
  payload = {{"text", "open the pigment file"},
             {"speech_segments", ordered_json::array({{{"text", "github"}}, {{"text", "the pigment file"}}, 5})}};
  dv::correct_voice_payload(&vocabulary_, "voice-transcript", payload);
  EXPECT_EQ(payload["text"], "open the GitHub file");
  EXPECT_EQ(payload["speech_segments"][0]["text"], "GitHub");
  EXPECT_EQ(payload["speech_segments"][1]["text"], "the pigment file");

  payload = {{"state", "error"}, {"text", "github"}};
  dv::correct_voice_payload(&vocabulary_, "voice-state", payload);
  EXPECT_EQ(payload["text"], "github");
  payload = "github";
  dv::correct_voice_payload(&vocabulary_, "voice-transcript", payload);
  EXPECT_EQ(payload, "github");
}

// Through the application: the registered vocabulary corrects what every page receives.
TEST(VoiceEventsThroughTheApp, EveryPageGetsTheCorrectedTranscript) {
  shell::Context context;
  context.config.identifier = "example.test.desktop";
  shell::App app(context);
  shell::WindowOptions main;
  main.label = "main";
  ASSERT_TRUE(app.create_window(main));
  std::vector<std::string> seen;
  app.listen("voice-transcript", [&](const shell::Event& e) { seen.push_back(e.payload); });
  ASSERT_TRUE(dv::emit_corrected_voice_event(app, "voice-transcript", {{"text", "open github"}}));
  auto vocabulary = std::make_shared<dv::DictationVocabulary>();
  dv::set_vocabulary(*vocabulary, {{"GitHub", false, {}}});
  app.manage(vocabulary);
  ASSERT_TRUE(dv::emit_corrected_voice_event(app, "voice-transcript", {{"text", "open github"}}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"({"text":"open github"})");
  EXPECT_EQ(seen[1], R"({"text":"open GitHub","uncorrected_text":"open github"})");
}

// Transcripts corrected on several threads while the list is replaced: every result is one of the
// two lists' corrections, never a mix or a torn matcher.
TEST(VoiceEventsThroughTheApp, CorrectionWhileTheListChanges) {
  dv::DictationVocabulary vocabulary;
  const std::vector<dv::VocabularyWord> a{{"GitHub", false, {}}};
  const std::vector<dv::VocabularyWord> b{{"Github", false, {}}};
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        ordered_json payload{{"text", "open github now"}};
        dv::correct_voice_payload(&vocabulary, "voice-transcript", payload);
        const std::string text = payload["text"];
        if (text != "open GitHub now" && text != "open Github now" && text != "open github now") ++wrong;
      }
    });
  for (int i = 0; i < 300; ++i) dv::set_vocabulary(vocabulary, i % 2 ? a : b);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
}

struct FakeSpeller final : dv::spell_check::SpellCheckService {
  std::set<std::string> supported = {"en-US", "en"};
  mutable std::vector<std::string> asked;
  bool available() const override { return true; }
  std::vector<std::string> preferred_ui_languages() const override { return {"en-US"}; }
  std::optional<bool> supports(const std::string& language) const override {
    asked.push_back(language);
    return supported.contains(language);
  }
  bool create_checker(const std::string&) const override { return true; }
  std::optional<bool> has_error(const std::string&, const std::u16string& text) const override {
    return text.find(u"teh") != std::u16string::npos;
  }
};

TEST(HeardAsClassification, AnswersFalseOnlyForAMisspelling) {
  FakeSpeller speller;
  EXPECT_EQ(dv::classify_heard_as("teh", "en-US", speller), false);
  EXPECT_EQ(speller.asked, (std::vector<std::string>{"en-US"}));
  EXPECT_EQ(dv::classify_heard_as("  the ", "en-US", speller), true);
  speller.supported.clear();
  EXPECT_EQ(dv::classify_heard_as("teh", "xx-YY", speller), true);  // undetermined
  EXPECT_EQ(dv::classify_heard_as(std::string(101, 'a'), "en", speller), std::unexpected(std::string("invalid text")));
  EXPECT_EQ(dv::classify_heard_as(" \t", std::nullopt, speller), std::unexpected(std::string("invalid text")));

  EXPECT_EQ(dv::dictionary_candidates("zh-Hant-TW"), (std::vector<std::string>{"zh_Hant_TW", "zh_Hant", "zh"}));
  EXPECT_EQ(dv::dictionary_candidates(" en _ US "), (std::vector<std::string>{"en_US", "en"}));
  EXPECT_TRUE(dv::dictionary_candidates("AUTO").empty());
  EXPECT_TRUE(dv::dictionary_candidates("-_ ").empty());
}

// The real spell checker: Hunspell with the en_US dictionary of the hunspell-en-us package.
TEST(HeardAsClassification, HunspellWithTheInstalledDictionary) {
  namespace sp = platform::spelling;
  ASSERT_FALSE(sp::Hunspell::load_error()) << *sp::Hunspell::load_error();
  ASSERT_TRUE(sp::find_dictionary("en-US", sp::dictionary_folders())) << "hunspell-en-us is not installed";
  EXPECT_TRUE(sp::find_dictionary("en", sp::dictionary_folders()));
  EXPECT_FALSE(sp::find_dictionary("../en_US", sp::dictionary_folders()));
  const auto& service = dv::spell_check::system_service();
  EXPECT_EQ(dv::classify_heard_as("teh", "en-US", service), false);
  EXPECT_EQ(dv::classify_heard_as("the", "en-US", service), true);
  EXPECT_EQ(dv::classify_heard_as("cube control", "en_US", service), true);
  EXPECT_EQ(dv::classify_heard_as("kubectl", "en-US", service), false);
  EXPECT_EQ(dv::classify_heard_as("don't", "en-US", service), true);
  EXPECT_EQ(dv::classify_heard_as("teh", "xx-YY", service), true);  // no dictionary: undetermined
  EXPECT_EQ(sp::words_of("it's a well-known 'word'--ok"),
            (std::vector<std::string>{"it's", "a", "well-known", "word", "ok"}));
}

TEST(SpokenLanguages, NormalisedInOrderWithoutRepeats) {
  namespace sl = app_lib::dictation_spoken_languages;
  peers::LogCapture log;
  sl::set(std::vector<std::string>{"en-US", "de", "en"});
  EXPECT_EQ(sl::get(), (std::vector<std::string>{"en", "de"}));
  EXPECT_TRUE(log.has(base::log::Level::Info, sl::kLogTarget, "dictation: spoken languages en,de"));
  const auto logged = log.records().size();
  sl::set(std::vector<std::string>{"en", "de"});
  EXPECT_EQ(log.records().size(), logged);  // the same value logs nothing
  sl::set(std::vector<std::string>{"auto", "klingon!"});
  EXPECT_EQ(sl::get(), std::nullopt);
  EXPECT_TRUE(log.has(base::log::Level::Info, sl::kLogTarget, "dictation: spoken languages default"));

  // Only the engines' table counts, and only the first 99 entries are read: the table's last
  // code standing 100th is not taken.
  EXPECT_EQ(sl::normalized(std::vector<std::string>{"xx", "nb-NO", "fil", "EN_us", "en-GB"}), (std::vector<std::string>{"no", "tl", "en"}));
  const auto& table = app_lib::dictation_engine_windows::dictation_languages();
  std::vector<std::string> many;
  for (std::size_t i = 0; i + 1 < table.size(); ++i) many.emplace_back(table[i].code);
  many.emplace_back("xx");
  while (many.size() < 120) many.emplace_back(table.back().code);
  const auto codes = sl::normalized(many);
  ASSERT_TRUE(codes);
  EXPECT_EQ(codes->size(), 98u);
  EXPECT_EQ(std::find(codes->begin(), codes->end(), std::string(table.back().code)), codes->end());
  sl::set(std::nullopt);
  EXPECT_EQ(sl::get(), std::nullopt);
}

}  // namespace dictation_vocabulary_words_test
