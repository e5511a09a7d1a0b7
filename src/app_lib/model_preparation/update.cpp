#include "app_lib/model_preparation/update.hpp"

#include <charconv>
#include <sys/stat.h>
#include <thread>

#include "base/log.hpp"
#include "app_lib/dictation_catalogue/catalogue.hpp"
#include "app_lib/dictation_models/whisper_assets.hpp"
#include "app_lib/model_preparation/model_preparation.hpp"
#include "app_lib/shared/model_assets/files.hpp"
#include "app_lib/voice_assets/pocket.hpp"
#include "app_lib/voice_assets/pocket/install.hpp"

namespace app_lib::model_preparation {

namespace ma = shared::model_assets;

namespace {

constexpr std::string_view kUpdateLog = "app_lib::model_preparation";

bool real_directory_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> kokoro_bytes_setting() {
  std::string text = voice_assets::pocket::value("POCKET_KOKORO_ONNX_MODEL_ONNX_BYTES");
  std::string_view v = text;
  if (v.starts_with('+')) v.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

void prune_older_model_sets(const fs::path& data_folder, const ma::Manifest& installed,
                            std::optional<std::uint64_t> kokoro_bytes) {
  const std::string fingerprint = ma::manifest_fingerprint(installed);
  const fs::path legacy = data_folder / "voice-assets" / "models";
  auto folders = ma::list_model_folders(data_folder);
  if (!folders) return;
  for (const fs::path& listed : *folders) {
    fs::path doomed;
    if (listed == legacy) {
      doomed = legacy;
    } else {
      const fs::path set = listed.parent_path();
      if (set.empty() || set.filename() == fingerprint || set.parent_path().filename() != "model-sets") continue;
      doomed = set;
    }
    if (!real_directory_at(doomed)) continue;
    if (kokoro_bytes) {
      const fs::path source = listed / "onnx-community" / "Kokoro-82M-v1.0-ONNX" / "onnx" / "model.onnx";
      const fs::path destination = data_folder / "voice-assets" / "pocket" / "kokoro" / "onnx" / "model.onnx";
      struct stat st {};
      std::error_code ec;
      if (::lstat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::uint64_t>(st.st_size) == *kokoro_bytes && !fs::exists(fs::symlink_status(destination, ec))) {
        fs::create_directories(destination.parent_path(), ec);
        if (!ec) fs::rename(source, destination, ec);
        if (ec) base::log::warn(kUpdateLog, "model preparation: could not keep the Kokoro model: {}", ec.message());
      }
    }
    std::error_code ec;
    fs::remove_all(doomed, ec);
    if (ec) {
      base::log::warn(kUpdateLog, "model preparation: could not remove {}: {}", doomed.string(), ec.message());
    } else {
      base::log::info(kUpdateLog, "model preparation: removed the older models {}", doomed.string());
    }
  }
}

std::expected<bool, std::string> check_installed_models(const fs::path& voice_resources, const fs::path& data_folder) {
  const std::string base_url = asset_base_url(voice_resources);
  auto set = ma::load_model_set_manifest(voice_resources, data_folder, base_url);
  if (!set) return std::unexpected(set.error());
  auto sources = ma::model_source_folders(voice_resources, data_folder, std::nullopt);
  if (!sources) return std::unexpected(sources.error());
  return ma::prepare_model_set(set->manifest, set->folder, voice_resources / "models", *sources, base_url);
}

void run_reply_voice_step(const ReplyVoiceStep& step) {
  auto cached = ma::list_model_folders(step.data_folder);
  if (!cached) {
    base::log::warn(kUpdateLog, "model preparation: older model sets unreadable: {}", cached.error());
    cached = std::vector<fs::path>{};
  }
  auto voices = voice_assets::pocket::prepare_for_setup(step.voice_resources, step.data_folder, step.languages,
                                                        *cached, nullptr, asset_base_url(step.voice_resources));
  if (step.manifest) {
    std::lock_guard lock(voice_assets::pocket::install::install_lock());
    prune_older_model_sets(step.data_folder, *step.manifest, kokoro_bytes_setting());
  }
  if (!voices) base::log::warn(kUpdateLog, "model preparation: reply voices: {}", voices.error());
  if (step.after) step.after();
}

std::expected<bool, std::string> run_update_preparation(const fs::path& voice_resources, const fs::path& data_folder,
                                                        const std::vector<std::string>& languages,
                                                        std::function<void()> after) {
  auto checked = check_installed_models(voice_resources, data_folder);
  dictation_catalogue::model_set_verified.store(checked.has_value() && *checked);
  ReplyVoiceStep step{voice_resources, data_folder, languages, std::nullopt, std::move(after)};
  if (checked) {
    auto manifest = ma::read_manifest(voice_resources / "model-assets.json", asset_base_url(voice_resources));
    if (manifest) step.manifest = std::move(*manifest);
  }
  try {
    std::thread([step = std::move(step)] { run_reply_voice_step(step); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return checked;
}

std::expected<void, std::string> prepare_update_models(const std::optional<fs::path>& voice_resources,
                                                       const std::optional<fs::path>& data_folder,
                                                       const std::vector<std::string>& languages,
                                                       std::function<void()> after) {
  std::lock_guard lock(dictation_models::model_preparation_lock());
  if (!data_folder) return std::unexpected(std::string("Could not locate the app data folder"));
  if (!voice_resources) return std::unexpected(std::string("The installed voice resources are unavailable"));
  auto prepared = run_update_preparation(*voice_resources, *data_folder, languages, std::move(after));
  if (!prepared) return std::unexpected(prepared.error());
  return {};
}

void prepare_models_at_startup(const std::optional<fs::path>& voice_resources,
                               const std::optional<fs::path>& data_folder, const std::vector<std::string>& languages,
                               std::function<void()> after) {
  if (auto prepared = prepare_update_models(voice_resources, data_folder, languages, std::move(after)); !prepared) {
    base::log::warn(kUpdateLog, "model preparation: {}", prepared.error());
  }
}

}  // namespace app_lib::model_preparation
