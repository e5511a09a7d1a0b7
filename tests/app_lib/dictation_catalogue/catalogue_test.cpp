#include "app_lib/dictation_catalogue/catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app_lib/model_preparation/asset_fixture.hpp"
#include "app_lib/shared/model_assets/digest.hpp"
#include "app_lib/shared/model_assets/files.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace dc = app_lib::dictation_catalogue;
namespace ma = app_lib::shared::model_assets;

const std::string kDigest(64, 'a');

// A two-model catalogue; `edit` replaces whole lines by their key (or adds them).
std::string catalogue(const std::vector<std::pair<std::string, std::string>>& edit = {}) {
  std::vector<std::pair<std::string, std::string>> lines = {
      {"DICTATION_MODELS", "small big-one"},
      {"DICTATION_BUILTIN", "small"},
      {"DICTATION_SMALL_DIR", "small"},
      {"DICTATION_SMALL_LANGUAGES", "*"},
      {"DICTATION_SMALL_ACCURACY", "en:90"},
      {"DICTATION_SMALL_FILES", "m.bin"},
      {"DICTATION_SMALL_M_BIN_SHA256", kDigest},
      {"DICTATION_SMALL_M_BIN_BYTES", "10"},
      {"DICTATION_BIG_ONE_DIR", "big"},
      {"DICTATION_BIG_ONE_LANGUAGES", "en de"},
      {"DICTATION_BIG_ONE_ACCURACY", "en:90 de:80"},
      {"DICTATION_BIG_ONE_FILES", "sub/f.bin"},
      {"DICTATION_BIG_ONE_SUB_F_BIN_SHA256", kDigest},
      {"DICTATION_BIG_ONE_SUB_F_BIN_BYTES", "5"},
  };
  for (const auto& [key, value] : edit) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == key; });
    if (it == lines.end()) {
      lines.emplace_back(key, value);
    } else if (value == "<absent>") {
      lines.erase(it);
    } else {
      it->second = value;
    }
  }
  std::string out = "# a test catalogue\n";
  for (const auto& [key, value] : lines) out += key + "=" + value + "\n";
  return out;
}

std::string parse_error(const std::vector<std::pair<std::string, std::string>>& edit) {
  auto parsed = dc::parse_catalogue_text(catalogue(edit), ma::kDefaultAssetBaseUrl);
  return parsed ? std::string("parsed") : parsed.error();
}

TEST(DictationCatalogue, TheBuiltTextHasItsFourModels) {
  const auto& entries = dc::entries();
  ASSERT_EQ(entries.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"whisper-base", "parakeet-v3", "qwen3-asr", "x-asr-stream"}));
  EXPECT_TRUE(entries[0].builtin);
  EXPECT_FALSE(entries[0].languages.has_value());
  EXPECT_EQ(entries[0].accuracy.size(), 82u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].builtin, i == 0) << i;
    EXPECT_EQ(entries[i].streams, i == 3) << i;
  }
  EXPECT_EQ(entries[0].manifest.totalBytes, 159'792'560u);
  EXPECT_EQ(entries[1].manifest.totalBytes, 670'478'772u);
  EXPECT_EQ(entries[2].manifest.totalBytes, 987'015'347u);
  EXPECT_EQ(entries[3].manifest.totalBytes, 169'227'953u);
  EXPECT_EQ(entries[0].dir, "tarnwell/sherpa-onnx-whisper-base");
  EXPECT_EQ(dc::key_form("tokenizer/tokenizer_config.json"), "TOKENIZER_TOKENIZER_CONFIG_JSON");
  const ma::Asset& config = entries[2].manifest.files[0];
  EXPECT_EQ(config.path, "qwen3-asr/tokenizer/tokenizer_config.json");
  EXPECT_EQ(config.url, std::string(ma::kDefaultAssetBaseUrl) + "/assets/" + config.sha256 + ".bin");
  EXPECT_EQ(dc::model_manifest(entries[2]).files[0].path, "tokenizer/tokenizer_config.json");
  EXPECT_EQ(&dc::builtin_entry(), &entries[0]);
  EXPECT_EQ(dc::find_entry("tiny"), nullptr);
}

TEST(DictationCatalogue, ParseErrors) {
  const std::pair<std::vector<std::pair<std::string, std::string>>, std::string> cases[] = {
      {{{"DICTATION_MODELS", "<absent>"}}, "dictation-models.env has no DICTATION_MODELS"},
      {{{"DICTATION_BUILTIN", "<absent>"}}, "dictation-models.env has no DICTATION_BUILTIN"},
      {{{"DICTATION_BUILTIN", "other"}}, "dictation-models.env must list its built-in model once"},
      {{{"DICTATION_MODELS", "small big-one small"}}, "dictation-models.env must list its built-in model once"},
      {{{"DICTATION_BIG_ONE_DIR", "<absent>"}}, "dictation-models.env has no DICTATION_BIG_ONE_DIR"},
      {{{"DICTATION_BIG_ONE_STREAMS", "no"}}, "DICTATION_BIG_ONE_STREAMS is no, not yes"},
      {{{"DICTATION_BIG_ONE_ACCURACY", "EN:90"}}, "DICTATION_BIG_ONE_ACCURACY has EN:90, not <code>:<0-100>"},
      {{{"DICTATION_BIG_ONE_ACCURACY", "english:90"}}, "DICTATION_BIG_ONE_ACCURACY has english:90, not <code>:<0-100>"},
      {{{"DICTATION_BIG_ONE_ACCURACY", "en:101"}}, "DICTATION_BIG_ONE_ACCURACY has en:101, not 0 to 100"},
      {{{"DICTATION_BIG_ONE_ACCURACY", "en:"}}, "DICTATION_BIG_ONE_ACCURACY has en:, not 0 to 100"},
      {{{"DICTATION_BIG_ONE_ACCURACY", "en:5 en:6"}}, "DICTATION_BIG_ONE_ACCURACY names en twice"},
      {{{"DICTATION_BIG_ONE_SUB_F_BIN_BYTES", ""}}, "DICTATION_BIG_ONE_SUB_F_BIN_BYTES is not a size"},
      {{{"DICTATION_BIG_ONE_SUB_F_BIN_BYTES", "-1"}}, "DICTATION_BIG_ONE_SUB_F_BIN_BYTES is not a size"},
      {{{"DICTATION_BIG_ONE_SUB_F_BIN_BYTES", "12a"}}, "DICTATION_BIG_ONE_SUB_F_BIN_BYTES is not a size"},
      {{{"DICTATION_BIG_ONE_SUB_F_BIN_BYTES", "18446744073709551616"}}, "DICTATION_BIG_ONE_SUB_F_BIN_BYTES is not a size"},
      {{{"DICTATION_BIG_ONE_SUB_F_BIN_SHA256", "<absent>"}}, "dictation-models.env has no DICTATION_BIG_ONE_SUB_F_BIN_SHA256"},
      {{{"DICTATION_BIG_ONE_SUB_F_BIN_SHA256", std::string(64, 'A')}}, "dictation model big-one: Invalid pinned model file"},
      {{{"DICTATION_BIG_ONE_FILES", "../f.bin"}}, "dictation-models.env has no DICTATION_BIG_ONE____F_BIN_SHA256"},
      {{{"DICTATION_BIG_ONE_FILES", ""}}, "dictation model big-one: Unsupported model manifest"},
  };
  for (const auto& [edit, error] : cases) EXPECT_EQ(parse_error(edit), error) << error;
}

TEST(DictationCatalogue, LookupRulesAndAcceptedForms) {
  const std::string text = "# DICTATION_MODELS=x\n" +
                           catalogue({{"DICTATION_BIG_ONE_ACCURACY", "en:+90 de:090"},
                                      {"DICTATION_BIG_ONE_SUB_F_BIN_BYTES", "+5"},
                                      {"DICTATION_BIG_ONE_STREAMS", "yes"}}) +
                           "DICTATION_BIG_ONE_DIR=second\n  DICTATION_X = spaced value \r\n";
  EXPECT_EQ(dc::value_in(text, "DICTATION_X"), "spaced value");
  EXPECT_EQ(dc::value_in(text, "DICTATION_BIG_ONE_DIR"), "big");  // the first line wins
  auto parsed = dc::parse_catalogue_text(text, "https://models.example");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& big = (*parsed)[1];
  EXPECT_EQ(big.accuracy, (std::vector<dc::ModelAccuracy>{{"en", 90}, {"de", 90}}));
  EXPECT_TRUE(big.streams);
  EXPECT_EQ(big.languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(big.manifest.files[0].bytes, 5u);
  EXPECT_EQ(big.manifest.files[0].url, "https://models.example/assets/" + kDigest + ".bin");
}

class ModelFolder : public testing::Test {
 protected:
  void SetUp() override {
    const std::string text = "DICTATION_MODELS=m\nDICTATION_BUILTIN=m\nDICTATION_M_DIR=m\nDICTATION_M_LANGUAGES=*\n"
                             "DICTATION_M_ACCURACY=en:1\nDICTATION_M_FILES=a.bin sub/b.bin\n"
                             "DICTATION_M_A_BIN_SHA256=" + ma::sha256_hex(kA) + "\nDICTATION_M_A_BIN_BYTES=3\n"
                             "DICTATION_M_SUB_B_BIN_SHA256=" + ma::sha256_hex(kB) + "\nDICTATION_M_SUB_B_BIN_BYTES=4\n";
    entry_ = std::move((*dc::parse_catalogue_text(text, ma::kDefaultAssetBaseUrl))[0]);
  }
  const std::string kA = "aaa";
  const std::string kB = "bbbb";
  peers::TempDir dir_;
  dc::DictationModelEntry entry_;
};

TEST_F(ModelFolder, InstalledMissingBytesAndStamps) {
  const auto root = dir_.path();
  EXPECT_FALSE(dc::model_installed(root, entry_));
  EXPECT_EQ(dc::missing_bytes(root, entry_), 7u);
  asset_fixture::write_file(root / "m/a.bin", kA);
  asset_fixture::write_file(root / "m/sub/b.bin", "bb");  // another size counts whole
  EXPECT_EQ(dc::missing_bytes(root, entry_), 4u);
  EXPECT_FALSE(dc::file_stamps(root, entry_.manifest.files));
  asset_fixture::write_file(root / "m/sub/b.bin", "xxxx");  // the right size counts nothing
  EXPECT_EQ(dc::missing_bytes(root, entry_), 0u);
  EXPECT_FALSE(dc::model_installed(root, entry_));  // no marker yet
  ASSERT_TRUE(ma::write_complete_marker(root / "m", dc::model_manifest(entry_)));
  EXPECT_TRUE(dc::model_installed(root, entry_));

  const std::uint64_t hashed = ma::hashed_bytes();
  auto stamps = dc::file_stamps(root, entry_.manifest.files);
  ASSERT_TRUE(stamps);
  EXPECT_EQ(dc::file_stamps(root, entry_.manifest.files), stamps);
  EXPECT_EQ(ma::hashed_bytes(), hashed);  // metadata only
  asset_fixture::write_file(root / "m/sub/b.bin", "yyyy");
  auto again = dc::file_stamps(root, entry_.manifest.files);
  ASSERT_TRUE(again);
  EXPECT_NE(again, stamps);  // rewritten: another stamp
  std::filesystem::remove(root / "m/a.bin");
  std::filesystem::create_symlink(root / "m/sub/b.bin", root / "m/a.bin");
  EXPECT_FALSE(dc::file_stamps(root, entry_.manifest.files));
  EXPECT_FALSE(dc::model_installed(root, entry_));
}

TEST(DictationChoice, ReadsOnlyASmallRecordNamingACatalogueModel) {
  peers::TempDir dir;
  const auto file = dir.path() / "dictation-model.json";
  peers::LogCapture logs;
  EXPECT_EQ(dc::read_choice(file), std::nullopt);
  asset_fixture::write_file(file, R"({"model":"qwen3-asr","other":1})");
  EXPECT_EQ(dc::read_choice(file), "qwen3-asr");
  asset_fixture::write_file(file, R"({"model":"tiny"})");
  EXPECT_EQ(dc::read_choice(file), std::nullopt);
  asset_fixture::write_file(file, R"({"model":"qwen3-asr"})" + std::string(1025 - 21, ' '));
  EXPECT_EQ(std::filesystem::file_size(file), 1025u);
  EXPECT_EQ(dc::read_choice(file), std::nullopt);
  EXPECT_TRUE(logs.records().empty());
  asset_fixture::write_file(file, "not json");
  EXPECT_EQ(dc::read_choice(file), std::nullopt);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(logs.records()[0].message.starts_with("dictation: unreadable dictation-model.json: "));
}

// Every test of this program starts without the folders and choice an earlier one recorded in
// the same process (tests repeated in one process, or run without a process each).
class ForgetStartupRecords : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { dc::forget_startup_records(); }
};
[[maybe_unused]] const bool kForgetsBeforeEachTest = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ForgetStartupRecords);
  return true;
}();

TEST(DictationStartup, RecordsTheFoldersAndTheSavedChoice) {
  peers::TempDir dir;
  asset_fixture::write_file(dir.path() / "data/dictation-model.json", R"({"model":"parakeet-v3"})");
  dc::load_at_startup({.resources = std::nullopt, .data = dir.path() / "data"});
  auto folders = dc::download_folders();
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->downloads_root, dir.path() / "data/voice-assets/dictation");
  EXPECT_EQ(folders->choice_file, dir.path() / "data/dictation-model.json");
  EXPECT_EQ(dc::selection(), "parakeet-v3");
  EXPECT_EQ(dc::selected_model().id, "parakeet-v3");
  EXPECT_EQ(dc::models_root(), dir.path() / "data/voice-assets/models");
  EXPECT_EQ(dc::whisper_repair_dir(), dir.path() / "data/voice-assets/models");
  // Not installed: the built-in model stays active.
  EXPECT_EQ(dc::active_model().id, "whisper-base");
}

TEST(DictationStartup, WithoutADataFolderNothingIsRecorded) {
  dc::load_at_startup({});
  EXPECT_FALSE(dc::download_folders());
  EXPECT_FALSE(dc::models_root());
  EXPECT_EQ(dc::selected_model().id, "whisper-base");
}

}  // namespace
