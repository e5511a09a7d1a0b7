// The history, vocabulary, spoken-language and polish-switch commands through the program's
// dispatcher: their answers, their argument refusals and the history's change event.
#include <gtest/gtest.h>

#include "app_lib/companion_core/dictation_polish/host.hpp"
#include "app_lib/dictation_anywhere/history.hpp"
#include "app_lib/dictation_spoken_languages/spoken_languages.hpp"
#include "app_lib/dictation_vocabulary/vocabulary.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"

namespace dictation_commands_test {

using command_test::call;
using command_test::text;
using nlohmann::json;
namespace da = app_lib::dictation_anywhere;
namespace dv = app_lib::dictation_vocabulary;
namespace dp = app_lib::companion_core::dictation_polish;

class DictationCommands : public ::testing::Test {
 protected:
  DictationCommands() : config_("XDG_CONFIG_HOME", home_.path().string()), app_(command_test::make_app()) {
    app_.manage(history_);
    app_.manage(vocabulary_);
    app_.manage(host_);
    app_.listen("dictation-anywhere-history-changed", [this](const shell::Event&) { ++changes_; });
  }
  peers::TempDir home_;
  peers::ScopedEnv config_;
  shell::App app_;
  std::shared_ptr<da::history::History> history_ = std::make_shared<da::history::History>();
  std::shared_ptr<dv::DictationVocabulary> vocabulary_ = std::make_shared<dv::DictationVocabulary>();
  std::shared_ptr<dp::PolishHost> host_ = std::make_shared<dp::PolishHost>();
  int changes_ = 0;
};

TEST_F(DictationCommands, HistoryCopyAndFix) {
  EXPECT_EQ(text(call(app_, "dictation_anywhere_history")), "[]");
  da::Record r;
  r.id = "aaaaaaaa-0000-4000-8000-000000000001";
  r.raw = "open the pigment file";
  ASSERT_TRUE(history_->add(da::history::app_context(app_), r));
  EXPECT_EQ(changes_, 1);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "example.test.desktop" / "dictation-history.json"));
  EXPECT_NE(text(call(app_, "dictation_anywhere_history")).find(R"("raw":"open the pigment file")"), std::string::npos);

  EXPECT_EQ(text(call(app_, "dictation_anywhere_copy", json{{"historyId", r.id}, {"which", "improved"}})),
            "error: no_improved_text");
  EXPECT_EQ(text(call(app_, "dictation_anywhere_copy", json{{"historyId", "x"}, {"which", "original"}})),
            "error: unknown_record");
  EXPECT_NE(text(call(app_, "dictation_anywhere_copy", json{{"historyId", r.id}, {"which", "best"}})).find("`which`"),
            std::string::npos);

  EXPECT_EQ(text(call(app_, "dictation_anywhere_fix_word",
                      json{{"historyId", r.id}, {"from", 2}, {"to", 3}, {"word", "Figma"}})),
            "null");
  EXPECT_EQ(changes_, 2);
  EXPECT_NE(text(call(app_, "dictation_anywhere_history")).find(R"("raw":"open the Figma file")"), std::string::npos);
  EXPECT_EQ(text(call(app_, "dictation_anywhere_fix_word", json{{"historyId", r.id}, {"from", 3}, {"to", 3}, {"word", "x"}})),
            "error: dictation history: invalid word fix");

  EXPECT_EQ(text(call(app_, "dictation_anywhere_clear_history")), "null");
  EXPECT_EQ(changes_, 3);
  EXPECT_EQ(text(call(app_, "dictation_anywhere_history")), "[]");
}

TEST_F(DictationCommands, VocabularyAndLearnedContext) {
  const json words = json::array({{{"text", "Figma"}, {"real_word", false}, {"heard_as", json::array({json::array({"sigma", true})})}},
                                  json::array({"GitHub", false})});
  EXPECT_EQ(text(call(app_, "set_dictation_vocabulary", json{{"words", words}})), "null");
  ASSERT_EQ(vocabulary_->snapshot()->words.size(), 3u);
  EXPECT_EQ(vocabulary_->snapshot()->words[1].heard_as[0].text, "sigma");
  // A word without real_word fails the whole list; the vocabulary in force stays.
  const std::string refused = text(call(app_, "set_dictation_vocabulary", json{{"words", json::array({{{"text", "X"}}})}}));
  EXPECT_NE(refused.find("missing field `real_word`"), std::string::npos) << refused;
  EXPECT_EQ(vocabulary_->snapshot()->words.size(), 3u);
  const std::string pair = text(call(app_, "set_dictation_vocabulary",
                                     json{{"words", json::array({{{"text", "X"}, {"real_word", false},
                                                                  {"heard_as", json::array({{{"text", "y"}, {"real_word", true}, {"contexts", json::array({json::array({"a"})})}}})}}})}}));
  EXPECT_TRUE(pair.starts_with("error: ")) << pair;

  EXPECT_EQ(text(call(app_, "dictation_vocabulary_learned_context", json{{"text", "open the pigment file"}, {"from", 2}, {"to", 3}})),
            R"({"heard":"pigment","left":"the","right":"file"})");
  EXPECT_EQ(text(call(app_, "dictation_vocabulary_learned_context", json{{"text", "see - plus"}, {"from", 1}, {"to", 2}})),
            "error: invalid word range");
}

TEST_F(DictationCommands, SpokenLanguagesAndThePolishSwitch) {
  EXPECT_EQ(text(call(app_, "set_spoken_languages", json{{"languages", json::array({"de-DE", "en"})}})), "null");
  EXPECT_EQ(app_lib::dictation_spoken_languages::get(), (std::vector<std::string>{"de", "en"}));
  EXPECT_TRUE(text(call(app_, "set_spoken_languages", json{{"languages", "de"}})).starts_with("error: "));
  EXPECT_EQ(app_lib::dictation_spoken_languages::get(), (std::vector<std::string>{"de", "en"}));
  EXPECT_EQ(text(call(app_, "set_spoken_languages", json{{"languages", nullptr}})), "null");
  EXPECT_EQ(app_lib::dictation_spoken_languages::get(), std::nullopt);

  EXPECT_EQ(text(call(app_, "set_dictation_anywhere_active", json{{"active", true}, {"promptKeys", 12}})), "null");
  EXPECT_EQ(dp::host::prompt_keys(), 9);
  EXPECT_TRUE(text(call(app_, "set_dictation_anywhere_active", json{{"active", true}, {"promptKeys", 300}})).starts_with("error: "));
}

}  // namespace dictation_commands_test
