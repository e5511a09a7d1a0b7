#include "app_lib/voice_assets/pocket/install.hpp"

#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "app_lib/model_preparation/asset_fixture.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace ma = app_lib::shared::model_assets;
namespace install = app_lib::voice_assets::pocket::install;
using asset_fixture::manifest_of;
using asset_fixture::pin;
using asset_fixture::read_all;
using asset_fixture::tree;
using asset_fixture::write_file;
using State = install::PocketInstallState::State;

// Serves pinned files at /assets/<sha256>.bin; a body can be swapped for a damaged one.
class AssetServer {
 public:
  AssetServer() {
    server_.set_http_handler([this](const peers::HttpRequest& r) {
      std::lock_guard lock(mutex_);
      auto it = bodies_.find(r.target);
      if (it == bodies_.end()) return peers::HttpResponse::text("", 404);
      return peers::HttpResponse::text(it->second, 200, "application/octet-stream");
    });
  }
  std::string base() const { return server_.http_url("").substr(0, server_.http_url("").size()); }
  ma::Asset serve(std::string path, const std::string& content) {
    auto asset = pin(std::move(path), content, base());
    std::lock_guard lock(mutex_);
    bodies_["/assets/" + asset.sha256 + ".bin"] = content;
    return asset;
  }
  void replace(const ma::Asset& asset, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_["/assets/" + asset.sha256 + ".bin"] = std::move(body);
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  std::vector<peers::HttpRequest> requests() const { return server_.requests(); }

 private:
  peers::TestServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
};

class PocketInstall : public testing::Test {
 protected:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : reports_) out.push_back(base::json::dump(r));
    return out;
  }
  std::expected<void, std::string> run(const ma::Manifest& m, std::string_view dir,
                                       std::vector<fs::path> sources = {}) {
    reports_.clear();
    return install::install_language(m, dir_ / "pocket", dir, sources,
                                     [this](const base::json::Value& r) { reports_.push_back(r); },
                                     install::InstallOptions{.base_url = server_.base(), .clock = &clock_});
  }

  peers::TempDir dir_;
  AssetServer server_;
  base::async::ManualClock clock_;  // never moves: only the report after each file
  std::vector<base::json::Value> reports_;
};

TEST_F(PocketInstall, DownloadsWhatIsMissingWithReportsAndThenFindsItComplete) {
  auto a = server_.serve("en/bundle.json", std::string(3000, 'a'));
  auto b = server_.serve("en/voices/eve.safetensors", std::string(1000, 'b'));
  auto other = server_.serve("de/bundle.json", "de");
  auto m = manifest_of({a, b, other});
  // An earlier copy of the voice sits in the installer's folder.
  write_file(dir_ / "shipped/bundle.json", std::string(3000, 'a'));

  auto first = run(m, "en", {dir_ / "shipped"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"kind":"status","message":"Preparing the voice for English…","phase":"install"})",
                         R"({"downloaded":1000,"file_count":1,"file_index":1,"kind":"progress","total":1000})"}));
  EXPECT_EQ(server_.targets(), std::vector<std::string>{"/assets/" + b.sha256 + ".bin"});
  EXPECT_EQ(server_.requests().at(0).header("Accept-Encoding"), "identity");
  const fs::path folder = dir_ / "pocket/en";
  EXPECT_EQ(tree(folder), (std::vector<std::string>{".complete", ".model-lock", "bundle.json", "voices/eve.safetensors"}));
  EXPECT_EQ(install::install_states().at("en"), (install::PocketInstallState{State::Waiting, 0}));

  // Complete: nothing reported or fetched; a voice the manifest does not list goes.
  write_file(folder / "voices/old.safetensors", "old");
  write_file(folder / "flow_lm_main_int8.onnx", "retired");
  ASSERT_TRUE(run(m, "en"));
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(server_.targets().size(), 1u);
  EXPECT_EQ(tree(folder), (std::vector<std::string>{".complete", ".model-lock", "bundle.json", "voices/eve.safetensors"}));
}

TEST_F(PocketInstall, TwoFilesCountAcrossTheInstall) {
  auto a = server_.serve("de/a.bin", std::string(300, 'x'));
  auto b = server_.serve("de/b.bin", std::string(100, 'y'));
  ASSERT_TRUE(run(manifest_of({a, b}), "de"));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"kind":"status","message":"Preparing the voice for German…","phase":"install"})",
                         R"({"downloaded":300,"file_count":2,"file_index":1,"kind":"progress","total":400})",
                         R"({"downloaded":400,"file_count":2,"file_index":2,"kind":"progress","total":400})"}));
}

TEST_F(PocketInstall, ADamagedDownloadIsRefusedAndNeverInstalled) {
  auto a = server_.serve("en/a.bin", "good bytes");
  auto b = server_.serve("en/b.bin", "more bytes");
  auto m = manifest_of({a, b});
  server_.replace(a, "evil bytes");  // same size, other content
  auto failed = run(m, "en");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "A model file failed its checksum or size check");
  EXPECT_EQ(tree(dir_ / "pocket/en"), std::vector<std::string>{".model-lock"});
  EXPECT_EQ(install::install_states().at("en").state, State::Failed);

  server_.replace(a, "good bytes!");  // longer than pinned: its declared length is refused
  EXPECT_EQ(run(m, "en").error(), "The model server returned an incomplete or unexpected file");
  EXPECT_EQ(tree(dir_ / "pocket/en"), std::vector<std::string>{".model-lock"});

  server_.replace(a, "good bytes");
  ASSERT_TRUE(run(m, "en"));
  EXPECT_EQ(read_all(dir_ / "pocket/en/a.bin"), "good bytes");
}

TEST_F(PocketInstall, NotFoundAndUnknownDirectories) {
  auto a = pin("en/a.bin", "never served", server_.base());
  EXPECT_EQ(run(manifest_of({a}), "en").error(), "The model server returned an incomplete or unexpected file");
  EXPECT_EQ(run(manifest_of({a}), "xx").error(), "Pocket voice xx: Unsupported model manifest");
  EXPECT_EQ(install::install_states().at("xx").state, State::Failed);
  EXPECT_FALSE(fs::exists(dir_ / "pocket/xx"));
}

TEST(PocketInstallState, PercentagesFromReports) {
  auto report = [](nlohmann::json j) { return base::json::Value(j); };
  install::record_install_progress("p1", report({{"kind", "progress"}, {"downloaded", 50}, {"total", 200}}));
  EXPECT_EQ(install::install_states().at("p1"), (install::PocketInstallState{State::Downloading, 25}));
  install::record_install_progress("p1", report({{"kind", "progress"}, {"downloaded", 5}, {"total", 0}}));
  EXPECT_EQ(install::install_states().at("p1").percent, 100);
  install::record_install_progress("p1", report({{"kind", "status"}}));
  EXPECT_EQ(install::install_states().at("p1").percent, 100);
  install::record_install_outcome("p1", false);
  EXPECT_EQ(install::install_states().at("p1"), (install::PocketInstallState{State::Failed, 0}));
}

}  // namespace
