#include "app_lib/voice_assets/pocket.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/text.hpp"
#include "app_lib/dictation_catalogue/catalogue.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/model_preparation/asset_fixture.hpp"
#include "app_lib/shared/model_assets/files.hpp"
#include "app_lib/voice_assets/pocket/install.hpp"
#include "peers/asset_server.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace ma = app_lib::shared::model_assets;
namespace pocket = app_lib::voice_assets::pocket;
using LoopbackAssets = peers::AssetServer;

// Voice resources with a Pocket manifest pinned to the loopback server: "de" has two files, "en"
// one, and the server's address is the resources' asset server.
class PocketVoices : public testing::Test {
 protected:
  void SetUp() override {
    de_bundle_ = server_.pin("de/bundle.json", kBundle);
    de_voice_ = server_.pin("de/voices/eve.safetensors", kVoice);
    en_bundle_ = server_.pin("en/bundle.json", "{\"en\":1}");
    manifest_ = asset_fixture::manifest_of({en_bundle_, de_bundle_, de_voice_});
    asset_fixture::write_file(voice() / "model-asset-server", server_.base_url() + "\n");
    asset_fixture::write_file(voice() / "pocket-voice-assets.json", ma::manifest_text(manifest_));
  }
  fs::path voice() const { return dir_.path() / "resources/agent-voice"; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path root() const { return data() / "voice-assets/pocket"; }
  void start() {
    pocket::load_pocket_manifest(voice());
    pocket::setup_pocket_root(data());
  }

  const std::string kBundle = std::string(3000, 'b');
  const std::string kVoice = std::string(5000, 'v');
  LoopbackAssets server_;
  peers::TempDir dir_;
  ma::Asset de_bundle_, de_voice_, en_bundle_;
  ma::Manifest manifest_;
};

TEST_F(PocketVoices, StatusBeforeTheRootIsSetAndFromTheDisk) {
  EXPECT_EQ(pocket::language_status("de"), (pocket::PocketVoiceStatus{false, 0}));
  start();
  EXPECT_EQ(pocket::root_arguments(), (std::vector<std::string>{"--pocket-root", root().string()}));
  EXPECT_EQ(pocket::language_status("de"), (pocket::PocketVoiceStatus{false, 8000}));
  asset_fixture::write_file(root() / "de/bundle.json", std::string(3000, 'x'));  // right size, other bytes
  EXPECT_EQ(pocket::language_status("de"), (pocket::PocketVoiceStatus{false, 5000}));
  asset_fixture::write_file(root() / "de/voices/eve.safetensors", kVoice);
  // Every file has its size but there is no marker: not ready, nothing missing.
  EXPECT_EQ(pocket::language_status("de"), (pocket::PocketVoiceStatus{false, 0}));
  asset_fixture::write_file(root() / "de/.complete", "stale");
  EXPECT_EQ(pocket::language_status("de"), (pocket::PocketVoiceStatus{false, 0}));
  // A directory the manifest has no file of falls back to the catalogue's list: never ready here.
  EXPECT_EQ(pocket::language_status("fr"), (pocket::PocketVoiceStatus{false, 0}));
  EXPECT_EQ(pocket::status_json({true, 0}), R"({"ready":true,"missing_bytes":0})");
}

TEST_F(PocketVoices, EnsureInstallsWithProgressEventsThenAnswersReady) {
  start();
  std::vector<std::string> events;
  auto sink = [&](const base::json::Value& report) {
    if (auto payload = pocket::progress_payload("de", report)) events.push_back(base::json::dump(*payload));
  };
  auto status = pocket::ensure_voice("de", sink);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (pocket::PocketVoiceStatus{true, 0}));
  ASSERT_EQ(events.size(), 2u);  // one at each file's end (each arrives within 200 ms)
  EXPECT_EQ(events[0], R"({"language":"de","downloaded_bytes":3000,"total_bytes":8000,"file_index":1,"file_count":2})");
  EXPECT_EQ(events[1], R"({"language":"de","downloaded_bytes":8000,"total_bytes":8000,"file_index":2,"file_count":2})");
  EXPECT_EQ(pocket::install::install_states().at("de").state, pocket::install::PocketInstallState::State::Waiting);

  events.clear();
  ASSERT_TRUE(pocket::ensure_voice("de", sink));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(server_.requests(), 2u);
  EXPECT_EQ(pocket::voice_status("EN").error(), "no Pocket voice for EN");
  EXPECT_EQ(pocket::ensure_voice("it", sink).error(), "no Pocket voice for it");
  EXPECT_TRUE(pocket::voice_status("kokoro"));
}

TEST_F(PocketVoices, ThePagesInstallAVoiceWithProgressAndTheWantedListTidiesUpInTheBackground) {
  start();
  auto app = command_test::make_app();
  auto ask = [&](const char* command, nlohmann::json args) {
    auto answer = app.invoke("main", command, std::move(args));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << command << " answers";
    return command_test::text(answer.get());
  };
  EXPECT_EQ(ask("korvel_pocket_voice_status", {{"language", "de"}}), R"({"ready":false,"missing_bytes":8000})");
  EXPECT_EQ(ask("korvel_pocket_voice_status", {{"language", "it"}}), "error: no Pocket voice for it");
  EXPECT_EQ(ask("korvel_pocket_voice_ensure", {{"language", "de"}}), R"({"ready":true,"missing_bytes":0})");
  std::vector<std::string> progress;
  for (const auto& e : app.page_events("main")) {
    if (e.name == "pocket-voice-progress") progress.push_back(e.payload);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{
                          R"({"language":"de","downloaded_bytes":3000,"total_bytes":8000,"file_index":1,"file_count":2})",
                          R"({"language":"de","downloaded_bytes":8000,"total_bytes":8000,"file_index":2,"file_count":2})"}));
  EXPECT_EQ(ask("korvel_pocket_voice_ensure", {{"language", "EN"}}), "error: no Pocket voice for EN");

  // A removable voice nobody wants any more goes; one the page still wants stays.
  asset_fixture::write_file(root() / "kokoro/model.onnx", "m");
  EXPECT_EQ(ask("korvel_pocket_voices_wanted", {{"wanted", {"kokoro"}}}), "null");
  EXPECT_EQ(pocket::wanted_pocket_languages(), std::vector<std::string>{"kokoro"});
  EXPECT_EQ(ask("korvel_pocket_voices_wanted", {{"wanted", nlohmann::json::array()}}), "null");
  EXPECT_TRUE(peers::poll_until([&] { return !fs::exists(root() / "kokoro"); }, std::chrono::seconds(10), std::chrono::milliseconds(5)))
      << "the unwanted voice was not removed";
  EXPECT_TRUE(fs::exists(root() / "de/.complete")) << "a voice a language needs is kept";
}

TEST_F(PocketVoices, EnsureReusesTheResourcesCopyAndRefusesABadDownload) {
  start();
  asset_fixture::write_file(voice() / "pocket/de/bundle.json", kBundle);
  server_.set_mode(de_voice_, LoopbackAssets::Mode::WrongBytes);
  peers::LogCapture logs;
  auto status = pocket::ensure_voice("de", {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "A model file failed its checksum or size check");
  EXPECT_TRUE(logs.has(base::log::Level::Error, "app_lib::voice_assets::pocket",
                       "pocket voice de: download failed: A model file failed its checksum or size check"));
  EXPECT_EQ(server_.targets(), std::vector<std::string>{"/assets/" + de_voice_.sha256 + ".bin"});
  EXPECT_EQ(asset_fixture::read_all(root() / "de/bundle.json"), kBundle);  // copied, verified, kept
  EXPECT_FALSE(fs::exists(root() / "de/.complete"));
  EXPECT_EQ(pocket::install::install_states().at("de").state, pocket::install::PocketInstallState::State::Failed);

  server_.set_mode(de_voice_, LoopbackAssets::Mode::Good);
  ASSERT_TRUE(pocket::ensure_voice("de", {}));
  EXPECT_EQ(server_.requests(), 2u);
}

TEST_F(PocketVoices, EnglishIsInstalledBeforeTheHelperWithoutEvents) {
  start();
  ASSERT_TRUE(pocket::ensure_english());
  EXPECT_TRUE(pocket::language_status("en").ready);
  ASSERT_TRUE(pocket::ensure_english());
  EXPECT_EQ(server_.requests(), 1u);
}

TEST(PocketVoicesWithoutManifest, StatusFromTheCatalogueListsAndNoInstall) {
  peers::TempDir dir;
  pocket::load_pocket_manifest(dir.path() / "agent-voice");  // no manifest there
  pocket::setup_pocket_root(dir.path() / "data");
  ASSERT_EQ(pocket::pocket_root(), fs::path("voice-assets/pocket"));
  EXPECT_EQ(pocket::ensure_voice("de", {}), (pocket::PocketVoiceStatus{false, 0}));
}

TEST(PocketManifestFile, AnUnreadableManifestIsLoggedOnceAndCountsAsAbsent) {
  peers::TempDir dir;
  asset_fixture::write_file(dir.path() / "pocket-voice-assets.json", R"({"version":1,"version":1,"totalBytes":0,"files":[]})");
  peers::LogCapture logs;
  pocket::load_pocket_manifest(dir.path());
  EXPECT_FALSE(pocket::pocket_manifest());
  EXPECT_FALSE(pocket::pocket_manifest());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(logs.records()[0].message.starts_with("pocket voices: manifest is unreadable: Invalid model metadata: duplicate field `version`"))
      << logs.records()[0].message;
}

TEST(PocketSourceFolders, KokoroLooksInTheModelFolders) {
  peers::TempDir dir;
  const fs::path voice = dir.path() / "agent-voice";
  const fs::path first = dir.path() / "one";
  const fs::path second = dir.path() / "two";
  fs::create_directories(second / "onnx-community/Kokoro-82M-v1.0-ONNX");
  fs::create_directories(first);
  EXPECT_EQ(pocket::pocket_source_folders(voice, "kokoro", {first, second}),
            std::vector<fs::path>{second / "onnx-community/Kokoro-82M-v1.0-ONNX"});
  fs::create_directories(voice / "pocket/de");
  fs::create_directories(first / "onnx-community/Kokoro-82M-v1.0-ONNX");
  EXPECT_EQ(pocket::pocket_source_folders(voice, "de", {first, second}), std::vector<fs::path>{voice / "pocket/de"});
}

TEST(PocketRemoval, KokoroGoesWhenNoLanguageOrWishNeedsIt) {
  peers::TempDir dir;
  const fs::path root = dir.path();
  peers::LogCapture logs;
  pocket::remove_unneeded_voices({"de"}, root);  // nothing to remove: silent
  EXPECT_TRUE(logs.records().empty());

  asset_fixture::write_file(root / "kokoro/onnx/model.onnx", "k");
  pocket::remove_unneeded_voices({"it-IT"}, root);
  EXPECT_TRUE(fs::exists(root / "kokoro/onnx/model.onnx"));
  pocket::set_wanted_pocket_languages({"kokoro"});
  pocket::remove_unneeded_voices({"de"}, root);
  EXPECT_TRUE(fs::exists(root / "kokoro"));

  pocket::set_wanted_pocket_languages({});
  asset_fixture::write_file(root / "kokoro.removing/left-over", "x");  // an earlier removal's remains
  pocket::remove_unneeded_voices({"de"}, root);
  EXPECT_FALSE(fs::exists(root / "kokoro"));
  EXPECT_FALSE(fs::exists(root / "kokoro.removing"));
  EXPECT_TRUE(logs.has(base::log::Level::Info, "app_lib::voice_assets::pocket::remove",
                       "pocket voices: removed " + (root / "kokoro").string() + ", which no language here needs"));
}

}  // namespace
