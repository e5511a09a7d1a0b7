#include "app_lib/dictation_models/models.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "base/json/text.hpp"
#include "app_lib/dictation_models/install.hpp"
#include "app_lib/lib/system_services.hpp"
#include "app_lib/model_preparation/asset_fixture.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace dc = app_lib::dictation_catalogue;
namespace dm = app_lib::dictation_models;
namespace fs = std::filesystem;

// A file of `bytes` bytes that takes no room (the list looks at sizes only).
void sparse(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  ::close(fd);
}

void install_sparse(const fs::path& root, const dc::DictationModelEntry& entry) {
  for (const auto& file : entry.manifest.files) sparse(root / file.path, file.bytes);
}

const nlohmann::json& item(const nlohmann::json& list, std::string_view id) {
  for (const auto& model : list["models"]) {
    if (model["id"] == id) return model;
  }
  throw std::runtime_error("no model " + std::string(id));
}

class DictationModels : public testing::Test {
 protected:
  void SetUp() override {
    dc::load_at_startup({.resources = std::nullopt, .data = data()});
    install_sparse(data() / "voice-assets/models", dc::builtin_entry());  // the repaired built-in model
  }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path downloads() const { return data() / "voice-assets/dictation"; }
  nlohmann::json list() const { return nlohmann::json::parse(dm::serialize_model_list(dm::model_list())); }

  peers::TempDir dir_;
};

TEST_F(DictationModels, OnlyTheBuiltInModelInstalled) {
  const std::string text = dm::serialize_model_list(dm::model_list());
  EXPECT_TRUE(text.starts_with(R"({"selected":"whisper-base","active":"whisper-base","models":[{"id":"whisper-base","languages":null,"accuracy":{"af":)"))
      << text.substr(0, 200);
  auto l = list();
  ASSERT_EQ(l["models"].size(), 4u);
  EXPECT_EQ(item(l, "whisper-base")["state"], "installed");
  EXPECT_EQ(item(l, "whisper-base")["missing_bytes"], 0);
  for (const char* id : {"parakeet-v3", "qwen3-asr", "x-asr-stream"}) {
    EXPECT_EQ(item(l, id)["state"], "missing") << id;
    EXPECT_EQ(item(l, id)["missing_bytes"], item(l, id)["total_bytes"]) << id;
  }
  EXPECT_EQ(item(l, "parakeet-v3")["total_bytes"], 670'478'772u);
  // The member order of an item, on the text.
  const std::string item_text = text.substr(text.find(R"({"id":"x-asr-stream")"));
  EXPECT_TRUE(item_text.starts_with(
      R"({"id":"x-asr-stream","languages":["en","zh"],"accuracy":{"en":93,"zh":92},"builtin":false,"state":"missing","total_bytes":169227953,"missing_bytes":169227953})"))
      << item_text;
}

TEST_F(DictationModels, SelectingBeforeInstallKeepsTheBuiltInActive) {
  auto selected = dm::select_model("parakeet-v3");
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(asset_fixture::read_all(data() / "dictation-model.json"), R"({"model":"parakeet-v3"})");
  EXPECT_FALSE(fs::exists(data() / "dictation-model.json.partial"));
  EXPECT_EQ((*selected)["selected"], "parakeet-v3");
  EXPECT_EQ((*selected)["active"], "whisper-base");
  const auto* parakeet = dc::find_entry("parakeet-v3");
  install_sparse(downloads(), *parakeet);
  ASSERT_TRUE(app_lib::shared::model_assets::write_complete_marker(downloads() / parakeet->dir,
                                                                   dc::model_manifest(*parakeet)));
  EXPECT_EQ(list()["active"], "parakeet-v3");
  EXPECT_EQ(dc::active_model().folder, downloads() / "parakeet-v3");
  EXPECT_TRUE(dc::any_model_ready());
}

TEST_F(DictationModels, Refusals) {
  EXPECT_EQ(dm::select_model("tiny").error(), "no dictation model tiny");
  EXPECT_EQ(dm::remove_model("tiny").error(), "no dictation model tiny");
  EXPECT_EQ(dm::remove_model("whisper-base").error(), "the built-in dictation model cannot be removed");
  app_lib::lib::ModelDownloadRegistration downloading("parakeet-v3");
  EXPECT_EQ(dm::remove_model("parakeet-v3").error(), "dictation model parakeet-v3 is downloading");
  EXPECT_EQ(item(list(), "parakeet-v3")["state"], "downloading");
}

TEST_F(DictationModels, RemovingTheSelectedModelClearsTheChoice) {
  ASSERT_TRUE(dm::select_model("qwen3-asr"));
  const auto* qwen = dc::find_entry("qwen3-asr");
  install_sparse(downloads(), *qwen);
  auto removed = dm::remove_model("qwen3-asr");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(data() / "dictation-model.json"));
  EXPECT_FALSE(fs::exists(downloads() / "qwen3-asr"));
  EXPECT_EQ((*removed)["selected"], "whisper-base");
  EXPECT_TRUE(dm::remove_model("x-asr-stream"));  // a folder that never existed
}

TEST_F(DictationModels, AHalfDownloadedModelCountsOnlyWhatIsMissing) {
  const auto* x = dc::find_entry("x-asr-stream");
  sparse(downloads() / x->manifest.files[0].path, x->manifest.files[0].bytes);  // tokens.txt
  sparse(downloads() / x->manifest.files[3].path, 1);                           // a short encoder
  const auto l = list();
  const auto& model = item(l, "x-asr-stream");
  EXPECT_EQ(model["state"], "missing");
  EXPECT_EQ(model["missing_bytes"], 169'227'953u - 58'806u);
}

TEST_F(DictationModels, TheBuiltInModelShowsDownloadingWhileItIsRepaired) {
  std::lock_guard repair(dc::whisper_repair_lock());
  const auto l = list();
  const auto& model = item(l, "whisper-base");
  EXPECT_EQ(model["state"], "downloading");
  EXPECT_EQ(model["missing_bytes"], 159'792'560u);
}

TEST(DictationModelsUnavailable, ListWorksSelectAndRemoveRefuse) {
  auto l = nlohmann::json::parse(dm::serialize_model_list(dm::model_list()));
  EXPECT_EQ(l["models"][1]["state"], "missing");
  EXPECT_EQ(dm::select_model("parakeet-v3").error(), "dictation models are unavailable");
  EXPECT_EQ(dm::remove_model("parakeet-v3").error(), "dictation models are unavailable");
}

}  // namespace
