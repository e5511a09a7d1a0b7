#include "app_lib/dictation_catalogue/model_rule.hpp"

#include <gtest/gtest.h>

namespace {

namespace rule = app_lib::dictation_model_rule;

TEST(DictationModelRule, TheModelThatServesEveryLanguage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"en-US"}, "x-asr-stream"},
      {{"en", "zh-Hans"}, "x-asr-stream"},
      {{"zh"}, "qwen3-asr"},
      {{"ja"}, "qwen3-asr"},
      {{"ko"}, "qwen3-asr"},
      {{"en", "de"}, "parakeet-v3"},
      {{"de", "en"}, "parakeet-v3"},
      {{"ja", "en"}, "qwen3-asr"},
      {{"fr", "ja"}, "qwen3-asr"},
      {{"ar"}, "qwen3-asr"},
      {{"sw"}, "whisper-base"},
      {{"en", "sw"}, "whisper-base"},
      {{"-x", ""}, "whisper-base"},
      {{}, "whisper-base"},
  };
  for (const auto& [languages, model] : cases) {
    EXPECT_EQ(rule::model_for_languages(languages), model) << testing::PrintToString(languages);
  }
}

TEST(DictationModelRule, Normalising) {
  EXPECT_EQ(rule::normalize_languages({"EN_gb", " en ", "en-AU"}), std::vector<std::string>{"en"});
  EXPECT_EQ(rule::normalize_languages({"pt_BR", "-x", "", "_y", "De-AT", "zh"}),
            (std::vector<std::string>{"pt", "de", "zh"}));
}

}  // namespace
