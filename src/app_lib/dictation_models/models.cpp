#include "app_lib/dictation_models/models.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/fs/file.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "app_lib/dictation_models/install.hpp"
#include "app_lib/lib/system_services.hpp"
#include "app_lib/shared/model_assets/files.hpp"

namespace app_lib::dictation_models {

namespace fs = std::filesystem;
namespace dc = dictation_catalogue;

namespace {

constexpr std::string_view kLog = "app_lib::dictation_models";

std::mutex g_hooks_mutex;
ReleaseWorker g_release;
SwitchWorker g_switch;

std::string state_of(const dc::DictationModelEntry& entry, const std::optional<dc::DownloadFolders>& folders) {
  if (lib::global_name_list_contains(entry.id)) return "downloading";
  if (entry.builtin) {
    std::unique_lock repair(dc::whisper_repair_lock(), std::try_to_lock);
    if (!repair.owns_lock() || dc::model_set_preparing.load()) return "downloading";
    repair.unlock();
    return dc::builtin_model_installed() ? "installed" : "missing";
  }
  return folders && dc::model_installed(folders->downloads_root, entry) ? "installed" : "missing";
}

base::json::Ordered item(const dc::DictationModelEntry& entry, const std::optional<dc::DownloadFolders>& folders) {
  base::json::Ordered out = base::json::Ordered::object();
  out["id"] = entry.id;
  out["languages"] = entry.languages ? base::json::Ordered(*entry.languages) : base::json::Ordered(nullptr);
  std::vector<dc::ModelAccuracy> sorted = entry.accuracy;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.code < b.code; });
  base::json::Ordered accuracy = base::json::Ordered::object();
  for (const auto& a : sorted) accuracy[a.code] = a.score;
  out["accuracy"] = std::move(accuracy);
  out["builtin"] = entry.builtin;
  const std::string state = state_of(entry, folders);
  out["state"] = state;
  out["total_bytes"] = entry.manifest.totalBytes;
  std::uint64_t missing = 0;
  if (state != "installed") {
    missing = entry.builtin || !folders ? entry.manifest.totalBytes : dc::missing_bytes(folders->downloads_root, entry);
  }
  out["missing_bytes"] = missing;
  return out;
}

std::string errno_text() { return base::fs::system_error_text(errno); }

}  // namespace

base::json::Ordered model_list() {
  const auto folders = dc::download_folders();
  base::json::Ordered out = base::json::Ordered::object();
  out["selected"] = dc::selected_model().id;
  out["active"] = dc::active_model().id;
  base::json::Ordered models = base::json::Ordered::array();
  for (const auto& entry : dc::entries()) models.push_back(item(entry, folders));
  out["models"] = std::move(models);
  return out;
}

std::string serialize_model_list(const base::json::Ordered& list) { return base::json::dump(list); }

std::expected<void, std::string> save_choice(const fs::path& choice_file, std::string_view id) {
  std::lock_guard lock(dc::selection_lock());
  if (!choice_file.has_parent_path()) return std::unexpected(std::string("no config directory"));
  std::error_code ec;
  fs::create_directories(choice_file.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  fs::path partial = choice_file;
  partial.replace_extension("json.partial");
  base::json::Ordered record = base::json::Ordered::object();
  record["model"] = std::string(id);
  const std::string text = base::json::dump(record);
  {
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    if (out == nullptr) return std::unexpected(errno_text());
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const int error = errno;
    if (std::fclose(out) != 0 || !written) return std::unexpected(base::fs::system_error_text(written ? errno : error));
  }
  if (std::rename(partial.c_str(), choice_file.c_str()) != 0) return std::unexpected(errno_text());
  dc::set_selection_locked(std::string(id));
  return {};
}

std::expected<void, std::string> clear_choice(const fs::path& choice_file) {
  std::lock_guard lock(dc::selection_lock());
  if (std::remove(choice_file.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text());
  dc::set_selection_locked(std::nullopt);
  return {};
}

void set_release_worker(ReleaseWorker release) {
  std::lock_guard lock(g_hooks_mutex);
  g_release = std::move(release);
}

void set_switch_worker(SwitchWorker switch_worker) {
  std::lock_guard lock(g_hooks_mutex);
  g_switch = std::move(switch_worker);
}

void switch_worker_model() {
  SwitchWorker switch_worker;
  {
    std::lock_guard lock(g_hooks_mutex);
    switch_worker = g_switch;
  }
  if (!switch_worker) return;
  if (auto switched = switch_worker(); !switched) {
    base::log::warn(kLog, "dictation: could not switch the model: {}", switched.error());
  }
}

std::expected<base::json::Ordered, std::string> select_model(std::string_view id) {
  const dc::DictationModelEntry* entry = dc::find_entry(id);
  if (entry == nullptr) return std::unexpected("no dictation model " + std::string(id));
  auto folders = dc::download_folders();
  if (!folders) return std::unexpected(std::string("dictation models are unavailable"));
  if (auto saved = save_choice(folders->choice_file, entry->id); !saved) return std::unexpected(saved.error());
  base::log::info(kLog, "dictation: chose model {}", entry->id);
  switch_worker_model();
  return model_list();
}

std::expected<base::json::Ordered, std::string> remove_model(std::string_view id) {
  const dc::DictationModelEntry* entry = dc::find_entry(id);
  if (entry == nullptr) return std::unexpected("no dictation model " + std::string(id));
  if (entry->builtin) return std::unexpected(std::string("the built-in dictation model cannot be removed"));
  const std::string downloading = "dictation model " + entry->id + " is downloading";
  if (lib::global_name_list_contains(entry->id)) return std::unexpected(downloading);
  auto folders = dc::download_folders();
  if (!folders) return std::unexpected(std::string("dictation models are unavailable"));
  if (dc::selected_model().id == entry->id) {
    if (auto cleared = clear_choice(folders->choice_file); !cleared) return std::unexpected(cleared.error());
  }
  ReleaseWorker release;
  {
    std::lock_guard lock(g_hooks_mutex);
    release = g_release;
  }
  if (release) {
    if (auto released = release(entry->id); !released) return std::unexpected(released.error());
  }
  if (lib::global_name_list_contains(entry->id)) return std::unexpected(downloading);
  auto folder = shared::model_assets::safe_model_path(folders->downloads_root, entry->dir);
  if (!folder) return std::unexpected(folder.error());
  {
    std::lock_guard files(install::model_files_lock());
    std::error_code ec;
    fs::remove_all(*folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected("could not remove dictation model " + entry->id + ": " + ec.message());
    }
  }
  base::log::info(kLog, "dictation: removed model {}", entry->id);
  return model_list();
}

}  // namespace app_lib::dictation_models
