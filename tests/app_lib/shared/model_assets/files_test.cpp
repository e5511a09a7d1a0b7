#include "app_lib/shared/model_assets/files.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_lib/model_preparation/asset_fixture.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ma = app_lib::shared::model_assets;
using asset_fixture::manifest_of;
using asset_fixture::pin;
using asset_fixture::read_all;
using asset_fixture::tree;
using asset_fixture::write_file;

constexpr std::string_view kBase = ma::kDefaultAssetBaseUrl;

TEST(SafeModelPath, JoinsPlainPartsAndRefusesTheRest) {
  peers::TempDir dir;
  EXPECT_EQ(*ma::safe_model_path(dir.path(), ""), dir.path());
  EXPECT_EQ(*ma::safe_model_path(dir.path(), "a//b/"), dir / "a" / "b");
  for (const char* bad : {"/a", "a/../b", "./a", "c:/x", "a\\b", "a/b:c"}) {
    EXPECT_EQ(ma::safe_model_path(dir.path(), bad).error(), "The model path is not a safe relative path") << bad;
  }
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(ma::safe_model_path(dir.path(), "link/x").error(), "A model path is a symbolic link");
  EXPECT_EQ(ma::safe_model_path(dir / "link", "").error(), "A model path is a symbolic link");
  EXPECT_TRUE(ma::safe_model_path(dir.path(), "missing/below").has_value());
}

TEST(FolderChecks, MarkerSizesAndDigests) {
  peers::TempDir dir;
  auto a = pin("m/a.onnx", "weights");
  auto b = pin("b.json", "{}");
  auto m = manifest_of({a, b});
  write_file(dir / "m/a.onnx", "weights");
  write_file(dir / "b.json", "{}");
  EXPECT_FALSE(ma::folder_is_complete(dir.path(), m));
  write_file(dir / ".complete", ma::manifest_fingerprint(m) + "\n");
  EXPECT_FALSE(ma::folder_is_complete(dir.path(), m));
  ASSERT_TRUE(ma::write_complete_marker(dir.path(), m));
  EXPECT_EQ(read_all(dir / ".complete"), ma::manifest_fingerprint(m));
  EXPECT_TRUE(ma::folder_is_complete(dir.path(), m));
  EXPECT_TRUE(ma::invalid_files(dir.path(), m).empty());

  // Same size, other content: the quick test passes, the full test does not.
  write_file(dir / "m/a.onnx", "WEIGHTS");
  EXPECT_TRUE(ma::folder_is_complete(dir.path(), m));
  ASSERT_EQ(ma::invalid_files(dir.path(), m).size(), 1u);
  EXPECT_EQ(ma::invalid_files(dir.path(), m)[0].path, "m/a.onnx");
  write_file(dir / "m/a.onnx", "weight");
  EXPECT_FALSE(ma::folder_is_complete(dir.path(), m));
}

TEST(CheckedStream, RefusesALongerBodyBeforeWritingAndAShorterOneAtTheEnd) {
  peers::TempDir dir;
  auto asset = pin("f.bin", "0123456789");
  auto feed = [](std::string body) {
    return ma::ChunkReader([body, done = false](char* buf, std::size_t cap) mutable -> std::expected<std::size_t, std::string> {
      if (done) return 0;
      done = true;
      std::size_t n = std::min(cap, body.size());
      std::copy_n(body.data(), n, buf);
      return n;
    });
  };
  {
    auto temp = ma::TempFile::create(dir.path());
    ASSERT_TRUE(temp);
    EXPECT_EQ(ma::stream_pinned_file(feed("0123456789X"), *temp, asset).error(), "Model download exceeded its pinned size");
    EXPECT_EQ(*temp->size(), 0u);
  }
  {
    auto temp = ma::TempFile::create(dir.path());
    EXPECT_EQ(ma::stream_pinned_file(feed("012345678"), *temp, asset).error(),
              "A model file failed its checksum or size check");
  }
  {
    auto temp = ma::TempFile::create(dir.path());
    EXPECT_EQ(ma::stream_pinned_file(feed("0123456788"), *temp, asset).error(),
              "A model file failed its checksum or size check");
  }
  {
    auto temp = ma::TempFile::create(dir.path());
    ASSERT_TRUE(ma::stream_pinned_file(feed("0123456789"), *temp, asset));
    ASSERT_TRUE(ma::install_checked_file(*temp, asset, dir / "f.bin"));
  }
  // Temporary files never stay behind.
  EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"f.bin"});
  EXPECT_EQ(read_all(dir / "f.bin"), "0123456789");
}

TEST(ModelSet, IsFilledFromSourcesThatPassTheFullTestAndTheConfiguration) {
  peers::TempDir dir;
  auto weights = pin("whisper/encoder.onnx", "encoder-weights");
  auto tokens = pin("whisper/tokens.txt", "a b c");
  auto m = manifest_of({weights, tokens});
  const fs::path config = dir / "resources/models";
  write_file(config / "whisper/config.json", R"({"n":1})");
  write_file(config / "whisper/encoder.onnx", "not copied as configuration");
  // The first source has the right size but other bytes; the second the real file.
  write_file(dir / "old1/whisper/encoder.onnx", "ENCODER-WEIGHTS");
  write_file(dir / "old2/whisper/encoder.onnx", "encoder-weights");
  const fs::path folder = dir / "set/models";

  auto first = ma::prepare_model_set(m, folder, config, {dir / "old1", dir / "old2"}, kBase);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(*first);  // tokens.txt is nowhere
  EXPECT_EQ(read_all(folder / "whisper/encoder.onnx"), "encoder-weights");
  EXPECT_EQ(read_all(folder / "whisper/config.json"), R"({"n":1})");
  EXPECT_FALSE(fs::exists(folder / ".complete"));

  write_file(dir / "old1/whisper/tokens.txt", "a b c");
  auto second = ma::prepare_model_set(m, folder, config, {dir / "old1", dir / "old2"}, kBase);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(*second);
  EXPECT_EQ(tree(folder), (std::vector<std::string>{".complete", ".model-lock", "whisper/config.json",
                                                    "whisper/encoder.onnx", "whisper/tokens.txt"}));
  EXPECT_EQ(read_all(folder / ".complete"), ma::manifest_fingerprint(m));

  // A changed configuration file is copied again.
  write_file(config / "whisper/config.json", R"({"n":2})");
  EXPECT_EQ(*ma::configuration_matches(config, folder), false);
  ASSERT_TRUE(ma::prepare_model_set(m, folder, config, {}, kBase));
  EXPECT_EQ(read_all(folder / "whisper/config.json"), R"({"n":2})");

  // A link inside the configuration is refused.
  fs::create_symlink(config / "whisper/config.json", config / "whisper/link.json");
  write_file(folder / "whisper/config.json", "changed");
  EXPECT_EQ(ma::prepare_model_set(m, folder, config, {}, kBase).error(), "Model configuration contains a symbolic link");
}

TEST(ModelSet, MissingConfigurationIsReported) {
  peers::TempDir dir;
  auto m = manifest_of({pin("a.onnx", "w")});
  EXPECT_EQ(ma::prepare_model_set(m, dir / "set", dir / "none", {}, kBase).error(),
            "The signed app is missing model configuration");
}

TEST(ModelFolders, ListsCachedSetsInOrderAndCapsTheirNumber) {
  peers::TempDir dir;
  auto only = ma::list_model_folders(dir.path());
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, std::vector<fs::path>{dir / "voice-assets/models"});

  const fs::path sets = dir / "voice-assets/model-sets";
  const std::string upper(64, 'A');
  fs::create_directories(sets / upper);
  fs::create_directories(sets / "not-a-set");
  write_file(sets / std::string(64, 'b'), "a file");
  fs::create_directory_symlink(sets / upper, sets / std::string(64, 'c'));
  auto listed = ma::list_model_folders(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<fs::path>{dir / "voice-assets/models", sets / upper / "models"}));

  auto sources = ma::model_source_folders(dir / "res", dir.path(), fs::path("/prev"));
  ASSERT_TRUE(sources);
  EXPECT_EQ(*sources, (std::vector<fs::path>{"/prev", dir / "res/models", dir / "voice-assets/whisper",
                                             dir / "voice-assets/models", sets / upper / "models"}));

  for (int i = 0; i < 124; ++i) fs::create_directory(sets / ("x" + std::to_string(i)));
  EXPECT_TRUE(ma::list_model_folders(dir.path()));  // 128 entries
  fs::create_directory(sets / "one-more");
  EXPECT_EQ(ma::list_model_folders(dir.path()).error(), "Too many cached model versions");
}

TEST(PreparationLock, ASecondHolderWaitsAndThenGivesUp) {
  peers::TempDir dir;
  auto held = ma::lock_preparation(dir / "set");
  ASSERT_TRUE(held);
  // flock excludes other open files, so another process is not needed to see the conflict.
  auto second = ma::lock_preparation(dir / "set", std::chrono::milliseconds(0));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "Another model preparation is still running: lock acquisition failed because the operation would block");
}

}  // namespace
