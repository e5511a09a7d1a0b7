#pragma once
// A prepared resources folder (from tests/fixtures/model_preparation) with manifests pinned to a
// loopback asset server that serves the voice files.
#include "peers/build_paths.hpp"
#include <map>
#include <mutex>
#include <string>

#include "app_lib/model_preparation/asset_fixture.hpp"
#include "peers/test_server.hpp"
#include "app_lib/shared/model_assets/manifest.hpp"

namespace scenario {

namespace fs = std::filesystem;
namespace ma = app_lib::shared::model_assets;

inline const std::string kEve(1500, 'e');
inline const std::string kGerman = "{\"voice\":\"de\"}\n";

class Scenario {
 public:
  // Copies the fixture to `resources` and writes its manifests and the server's address.
  explicit Scenario(const fs::path& resources) : resources_(resources) {
    server_.set_http_handler([this](const peers::HttpRequest& r) {
      std::lock_guard lock(mutex_);
      auto it = bodies_.find(r.target);
      if (it == bodies_.end()) return peers::HttpResponse::text("", 404);
      return peers::HttpResponse::text(it->second, 200, "application/octet-stream");
    });
    fs::create_directories(resources);
    fs::copy(fs::path(KORVEL_FIXTURES_DIR) / "model_preparation/resources", resources, fs::copy_options::recursive);
    const fs::path voice = resources / "agent-voice";
    const std::string base = server_.http_url("");
    asset_fixture::write_file(voice / "model-asset-server", base + "\n");
    model_set_ = asset_fixture::manifest_of(
        {asset_fixture::pin("whisper/encoder.onnx", asset_fixture::read_all(voice / "models/whisper/encoder.onnx"), base),
         asset_fixture::pin("whisper/tokens.txt", asset_fixture::read_all(voice / "models/whisper/tokens.txt"), base)});
    asset_fixture::write_file(voice / "model-assets.json", ma::manifest_text(model_set_));
    eve_ = serve("en/voices/eve.safetensors", kEve);
    auto bundle = asset_fixture::pin("en/bundle.json", asset_fixture::read_all(voice / "pocket/en/bundle.json"), base);
    auto german = serve("de/bundle.json", kGerman);
    pocket_ = asset_fixture::manifest_of({bundle, eve_, german});
    asset_fixture::write_file(voice / "pocket-voice-assets.json", ma::manifest_text(pocket_));
  }

  ma::Asset serve(std::string path, const std::string& content) {
    auto asset = asset_fixture::pin(std::move(path), content, server_.http_url(""));
    std::lock_guard lock(mutex_);
    bodies_["/assets/" + asset.sha256 + ".bin"] = content;
    return asset;
  }
  void replace(const ma::Asset& asset, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_["/assets/" + asset.sha256 + ".bin"] = std::move(body);
  }

  const ma::Manifest& model_set() const { return model_set_; }
  const ma::Asset& eve() const { return eve_; }
  std::size_t requests() const { return server_.requests().size(); }
  // data/voice-assets/model-sets/<fingerprint>/models
  fs::path model_set_dir(const fs::path& data) const {
    return data / "voice-assets/model-sets" / ma::manifest_fingerprint(model_set_) / "models";
  }

 private:
  fs::path resources_;
  peers::TestServer server_;
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  ma::Manifest model_set_;
  ma::Manifest pocket_;
  ma::Asset eve_;
};

inline constexpr std::string_view kCheckingLine =
    R"({"kind":"status","message":"Checking the voice models already on this computer…","phase":"install"})";
inline constexpr std::string_view kEnglishLine =
    R"({"kind":"status","message":"Preparing the voice for English…","phase":"install"})";
inline constexpr std::string_view kEveDoneLine =
    R"({"downloaded":1500,"file_count":1,"file_index":1,"kind":"progress","total":1500})";

}  // namespace scenario
