#include "app_lib/dictation_models/install.hpp"

#include <cerrno>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "app_lib/lib/system_services.hpp"
#include "app_lib/model_preparation/download.hpp"

namespace app_lib::dictation_models::install {

namespace fs = std::filesystem;
namespace ma = shared::model_assets;

namespace {

constexpr std::string_view kLog = "app_lib::dictation_models::install";

std::mutex g_files_lock;

std::expected<void, std::string> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(base::fs::system_error_text(errno));
  return {};
}

}  // namespace

std::mutex& model_files_lock() { return g_files_lock; }

std::expected<void, std::string> download_model(const fs::path& downloads_root,
                                                const dictation_catalogue::DictationModelEntry& entry,
                                                const ProgressCallback& progress, const InstallOptions& options) {
  lib::ModelDownloadRegistration downloading(entry.id);
  const ma::Manifest manifest = dictation_catalogue::model_manifest(entry);
  auto folder = ma::safe_model_path(downloads_root, entry.dir);
  if (!folder) return std::unexpected(folder.error());
  std::lock_guard files(g_files_lock);
  auto lock = ma::lock_preparation(*folder, options.lock_wait, options.clock);
  if (!lock) return std::unexpected(lock.error());
  if (ma::folder_is_complete(*folder, manifest)) return {};

  if (auto removed = ma::remove_complete_marker(*folder); !removed) return removed;
  // A folder that was not complete is fetched again in full.
  for (const ma::Asset& file : manifest.files) {
    auto target = ma::safe_model_path(*folder, file.path);
    if (!target) return std::unexpected(target.error());
    if (auto removed = remove_if_present(*target); !removed) return removed;
  }

  std::uint64_t total = 0;
  for (const ma::Asset& file : manifest.files) total += file.bytes;
  model_preparation::DownloadRun run;
  run.clock = options.clock;
  const std::uint64_t count = manifest.files.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    const ma::Asset& file = manifest.files[i];
    base::log::info(kLog, "dictation model {}: fetching {} ({} MB)", entry.id, file.path, file.bytes / 1'048'576);
    auto target = ma::open_pinned_target(*folder, file);
    if (!target) return std::unexpected(target.error());
    model_preparation::ProgressSink sink = [&, i](base::json::Value report) {
      auto kind = report.find("kind");
      if (kind == report.end() || !kind->is_string() || kind->get<std::string>() != "progress") return;
      auto downloaded = report.find("downloaded");
      const std::uint64_t d =
          downloaded != report.end() && downloaded->is_number_unsigned() ? downloaded->get<std::uint64_t>() : 0;
      if (progress) progress(d, total, i + 1, count);
    };
    if (auto fetched = model_preparation::download_file(run, file, target->temp, total, sink); !fetched) {
      return fetched;
    }
    if (auto installed = ma::install_checked_file(target->temp, file, target->destination); !installed) {
      return installed;
    }
  }
  return ma::write_complete_marker(*folder, manifest);
}

}  // namespace app_lib::dictation_models::install
