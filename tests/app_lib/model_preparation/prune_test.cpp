#include "app_lib/model_preparation/update.hpp"

#include <gtest/gtest.h>

#include "app_lib/model_preparation/asset_fixture.hpp"
#include "app_lib/shared/model_assets/files.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ma = app_lib::shared::model_assets;

TEST(PruneOlderModelSets, KeepsTheInstalledSetAndLinksAndHandsKokoroToTheReplyVoices) {
  peers::TempDir dir;
  const fs::path data = dir.path();
  const auto installed = asset_fixture::manifest_of({asset_fixture::pin("m/a.onnx", "new")});
  const auto older = asset_fixture::manifest_of({asset_fixture::pin("m/a.onnx", "old")});
  const fs::path current = ma::model_set_dir(data, installed);
  const fs::path previous = ma::model_set_dir(data, older);
  asset_fixture::write_file(current / "m" / "a.onnx", "new");
  asset_fixture::write_file(previous / "m" / "a.onnx", "old");
  const std::string kokoro(10, 'k');
  asset_fixture::write_file(previous / "onnx-community" / "Kokoro-82M-v1.0-ONNX" / "onnx" / "model.onnx", kokoro);
  asset_fixture::write_file(data / "voice-assets" / "models" / "x.bin", "legacy");
  // A cached set that is a link to a folder elsewhere stays, and so does that folder.
  const fs::path outside = data / "outside";
  asset_fixture::write_file(outside / "models" / "keep.bin", "keep");
  fs::create_directory_symlink(outside, data / "voice-assets" / "model-sets" / std::string(64, 'a'));

  app_lib::model_preparation::prune_older_model_sets(data, installed, kokoro.size());

  EXPECT_TRUE(fs::exists(current / "m" / "a.onnx"));
  EXPECT_FALSE(fs::exists(previous.parent_path()));
  EXPECT_FALSE(fs::exists(data / "voice-assets" / "models"));
  EXPECT_EQ(asset_fixture::read_all(data / "voice-assets" / "pocket" / "kokoro" / "onnx" / "model.onnx"), kokoro);
  EXPECT_TRUE(fs::exists(outside / "models" / "keep.bin"));
}

}  // namespace
