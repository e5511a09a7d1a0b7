#include "app_lib/model_preparation/model_preparation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "app_lib/model_preparation/scenario.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mp = app_lib::model_preparation;
using asset_fixture::read_all;
using asset_fixture::tree;
using Args = std::vector<std::string>;

std::string outcome(const Args& args) {
  auto r = mp::read_setup_arguments(args);
  if (!r) return "continue";
  if (!*r) return r->error();
  return (*r)->previous_model_folder ? "prepare from " + (*r)->previous_model_folder->string() : "prepare";
}

TEST(SetupArguments, Table) {
  struct Case {
    Args args;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "continue"},
      {{"korvel-app://open"}, "continue"},
      {{"--KORVEL-PREPARE-MODELS"}, "continue"},
      {{"--korvel-model-source=/old"}, "continue"},
      {{"--korvel-prepare-models"}, "prepare"},
      {{"--korvel-prepare-models", "--korvel-model-source=/old/models"}, "prepare from /old/models"},
      {{"--korvel-model-source=/old/models", "--korvel-prepare-models"}, "prepare from /old/models"},
      {{"--korvel-prepare-models", "--korvel-prepare-models"}, "Invalid model setup argument"},
      {{"--korvel-prepare-models", "--verbose"}, "Invalid model setup argument"},
      {{"--korvel-prepare-models", "--korvel-model-source=rel", "--verbose"},
       "The previous model folder must be an absolute path"},
      {{"--korvel-prepare-models", "--verbose", "--korvel-model-source=rel"}, "Invalid model setup argument"},
      {{"--korvel-prepare-models", std::string("--korvel-model-source=/\xff")}, "Invalid model setup argument"},
      {{"--korvel-prepare-models", "--korvel-model-source="}, "The previous model folder must be an absolute path"},
      {{"--korvel-prepare-models", "--korvel-model-source=models"},
       "The previous model folder must be an absolute path"},
      {{"--korvel-prepare-models", "--korvel-model-source=C:models"},
       "The previous model folder must be an absolute path"},
      {{"--korvel-prepare-models", "--korvel-model-source=/a", "--korvel-model-source=/b"},
       "The previous model folder must be an absolute path"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.args), c.expected) << testing::PrintToString(c.args);
}

TEST(StdoutLine, CompactSortedKeysAndUtf8AsItIs) {
  base::json::Value v = nlohmann::json{{"phase", "install"}, {"kind", "status"}, {"message", "Checking…"}};
  EXPECT_EQ(mp::stdout_line(v), "{\"kind\":\"status\",\"message\":\"Checking…\",\"phase\":\"install\"}\n");
  base::json::Value p = nlohmann::json{{"kind", "progress"}, {"total", 9000000}, {"downloaded", 1048576},
                                       {"file_index", 1}, {"file_count", 3}};
  EXPECT_EQ(mp::stdout_line(p),
            "{\"downloaded\":1048576,\"file_count\":3,\"file_index\":1,\"kind\":\"progress\",\"total\":9000000}\n");
}

TEST(UserLanguages, FromTheLocaleVariables) {
  using Env = std::map<std::string, std::string>;
  EXPECT_EQ(mp::user_languages(Env{{"LANGUAGE", "de_DE:fr::C"}, {"LANG", "ja_JP.UTF-8"}}), (Args{"de_DE", "fr"}));
  EXPECT_EQ(mp::user_languages(Env{{"LC_ALL", ""}, {"LC_MESSAGES", "it_IT.UTF-8@euro"}, {"LANG", "ja"}}), Args{"it_IT"});
  EXPECT_EQ(mp::user_languages(Env{{"LANG", "C.UTF-8"}}), Args{});
}

TEST(AssetServerSetting, DefaultsUnlessTheResourcesNameASafeAddress) {
  peers::TempDir dir;
  const std::string fallback(app_lib::shared::model_assets::kDefaultAssetBaseUrl);
  EXPECT_EQ(mp::asset_base_url(dir.path()), fallback);
  const std::pair<std::string, std::string> cases[] = {
      {"https://assets.example.org/\n", "https://assets.example.org"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://assets.example.org", fallback},
      {"https://user:pw@assets.example.org", fallback},
      {"ftp://assets.example.org", fallback},
  };
  for (const auto& [text, expected] : cases) {
    asset_fixture::write_file(dir / "model-asset-server", text);
    EXPECT_EQ(mp::asset_base_url(dir.path()), expected) << text;
  }
}

class Preparation : public testing::Test {
 protected:
  int run(const Args& args, std::optional<fs::path> resources = std::nullopt) {
    lines_.clear();
    errors_.clear();
    mp::SetupEnvironment env;
    env.resources = resources ? resources : std::optional<fs::path>(dir_ / "app/resources");
    env.roaming_app_data = roaming_;
    env.identifier = "ai.korvel.desktop";
    env.languages = languages_;
    env.line = [this](const base::json::Value& v) { lines_.push_back(base::json::dump(v)); };
    env.error_text = [this](std::string_view t) { errors_ += t; };
    env.clock = &clock_;
    auto parsed = mp::read_setup_arguments(args);
    EXPECT_TRUE(parsed.has_value());
    return mp::run_preparation(*parsed, env);
  }
  fs::path data() const { return dir_ / "config/ai.korvel.desktop"; }

  peers::TempDir dir_;
  scenario::Scenario scenario_{dir_ / "app/resources"};
  std::optional<fs::path> roaming_ = dir_ / "config";
  Args languages_{"en_US"};
  base::async::ManualClock clock_;
  std::vector<std::string> lines_;
  std::string errors_;
};

TEST_F(Preparation, PreparesTheModelSetAndTheVoicesThenHasNothingToDo) {
  ASSERT_EQ(run({"--korvel-prepare-models"}), 0) << errors_;
  EXPECT_EQ(lines_, (std::vector<std::string>{std::string(scenario::kCheckingLine), std::string(scenario::kEnglishLine),
                                              std::string(scenario::kEveDoneLine)}));
  EXPECT_EQ(errors_, "");
  EXPECT_EQ(tree(scenario_.model_set_dir(data())),
            (std::vector<std::string>{".complete", ".model-lock", "whisper/config.json", "whisper/encoder.onnx",
                                      "whisper/tokens.txt"}));
  EXPECT_EQ(read_all(data() / "voice-assets/pocket/en/voices/eve.safetensors"), scenario::kEve);
  EXPECT_EQ(scenario_.requests(), 1u);

  ASSERT_EQ(run({"--korvel-prepare-models"}), 0);
  EXPECT_EQ(lines_, std::vector<std::string>{std::string(scenario::kCheckingLine)});
  EXPECT_EQ(scenario_.requests(), 1u);
}

TEST_F(Preparation, EachLanguageDirectoryGetsItsOwnStatusAndCount) {
  languages_ = {"de-DE"};
  ASSERT_EQ(run({"--korvel-model-source=" + (dir_ / "old").string(), "--korvel-prepare-models"}), 0) << errors_;
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_EQ(lines_[4], R"({"downloaded":15,"file_count":1,"file_index":1,"kind":"progress","total":15})");
  EXPECT_EQ(lines_[3], R"({"kind":"status","message":"Preparing the voice for German…","phase":"install"})");
  EXPECT_TRUE(fs::exists(data() / "voice-assets/pocket/de/bundle.json"));
}

TEST_F(Preparation, ADamagedDownloadFailsTheRunAndIsNotInstalled) {
  scenario_.replace(scenario_.eve(), std::string(1500, 'x'));
  EXPECT_EQ(run({"--korvel-prepare-models"}), 1);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_.back(), R"({"kind":"error","message":"A model file failed its checksum or size check"})");
  EXPECT_EQ(errors_, "A model file failed its checksum or size check\n");
  EXPECT_EQ(tree(data() / "voice-assets/pocket/en"), (std::vector<std::string>{".model-lock", "bundle.json"}));
}

TEST_F(Preparation, FailuresBeforeAndAfterTheStatusLine) {
  EXPECT_EQ(run({"--korvel-prepare-models", "--x"}), 1);
  EXPECT_EQ(lines_, std::vector<std::string>{R"({"kind":"error","message":"Invalid model setup argument"})"});
  EXPECT_EQ(errors_, "Invalid model setup argument\n");

  EXPECT_EQ(run({"--korvel-prepare-models"}, dir_ / "nowhere"), 1);
  EXPECT_EQ(lines_.back(), R"({"kind":"error","message":"Could not read model metadata: No such file or directory"})");

  roaming_ = std::nullopt;
  EXPECT_EQ(run({"--korvel-prepare-models"}), 1);
  EXPECT_EQ(lines_, std::vector<std::string>{R"({"kind":"error","message":"Could not locate the app data folder"})"});
  roaming_ = fs::path("relative");
  EXPECT_EQ(run({"--korvel-prepare-models"}), 1);
  EXPECT_EQ(errors_, "Could not locate the app data folder\n");

  roaming_ = dir_ / "config";
  fs::create_directories(data() / "voice-assets/model-sets");
  for (int i = 0; i < 129; ++i) fs::create_directory(data() / "voice-assets/model-sets" / std::to_string(i));
  EXPECT_EQ(run({"--korvel-prepare-models"}), 1);
  EXPECT_EQ(lines_, (std::vector<std::string>{std::string(scenario::kCheckingLine),
                                              R"({"kind":"error","message":"Too many cached model versions"})"}));
}

}  // namespace
