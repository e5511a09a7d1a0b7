#include "app_lib/voice_assets/pocket/install.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/model_preparation/download.hpp"
#include "app_lib/shared/model_assets/files.hpp"

namespace app_lib::voice_assets::pocket::install {

namespace fs = std::filesystem;
namespace ma = shared::model_assets;

namespace {

constexpr std::string_view kLog = "app_lib::voice_assets::pocket::install";
constexpr std::string_view kRetiredFiles[] = {"flow_lm_main_int8.onnx"};

std::mutex g_states_mutex;
std::map<std::string, PocketInstallState, std::less<>> g_states;

// Held while one directory is installed (and by removals and pruning when they exist).
std::mutex g_install_lock;

bool listed(const ma::Manifest& language, std::string_view path) {
  return std::any_of(language.files.begin(), language.files.end(),
                     [&](const ma::Asset& file) { return file.path == path; });
}

std::optional<std::uint64_t> unsigned_field(const base::json::Value& report, const char* key) {
  auto it = report.find(key);
  if (it == report.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// The status report written before a directory's first download.
base::json::Value status_report(std::string_view directory) {
  base::json::Value report = base::json::Value::object();
  report["kind"] = "status";
  report["phase"] = "install";
  report["message"] = "Preparing the voice for " + display_name(directory) + "\u2026";
  return report;
}

}  // namespace

std::expected<ma::Manifest, std::string> language_manifest(const ma::Manifest& manifest, std::string_view directory,
                                                           std::string_view base_url) {
  const std::string prefix = std::string(directory) + "/";
  ma::Manifest out;
  out.version = manifest.version;
  for (const ma::Asset& file : manifest.files) {
    if (!file.path.starts_with(prefix)) continue;
    ma::Asset entry = file;
    entry.path = file.path.substr(prefix.size());
    out.totalBytes += entry.bytes;
    out.files.push_back(std::move(entry));
  }
  if (auto valid = ma::validate_manifest(out, base_url); !valid) {
    return std::unexpected("Pocket voice " + std::string(directory) + ": " + valid.error());
  }
  return out;
}

std::mutex& install_lock() { return g_install_lock; }

std::map<std::string, PocketInstallState> install_states() {
  std::lock_guard lock(g_states_mutex);
  return {g_states.begin(), g_states.end()};
}

void record_install_progress(std::string_view directory, const base::json::Value& report) {
  std::lock_guard lock(g_states_mutex);
  auto it = g_states.find(directory);
  if (it == g_states.end()) it = g_states.emplace(std::string(directory), PocketInstallState{}).first;
  if (!report.is_object()) return;
  auto kind = report.find("kind");
  if (kind == report.end() || !kind->is_string() || kind->get<std::string>() != "progress") return;
  std::uint64_t downloaded = unsigned_field(report, "downloaded").value_or(0);
  std::uint64_t total = unsigned_field(report, "total").value_or(1);
  if (total == 0) total = 1;
  const std::uint64_t percent = std::min(total, downloaded) * 100 / total;
  it->second = PocketInstallState{PocketInstallState::State::Downloading, static_cast<std::uint8_t>(percent)};
}

void record_install_outcome(std::string_view directory, bool success) {
  std::lock_guard lock(g_states_mutex);
  auto it = g_states.find(directory);
  if (it == g_states.end()) it = g_states.emplace(std::string(directory), PocketInstallState{}).first;
  it->second = PocketInstallState{success ? PocketInstallState::State::Waiting : PocketInstallState::State::Failed, 0};
}

void remove_unlisted(const fs::path& folder, const ma::Manifest& language) {
  std::error_code ec;
  fs::directory_iterator it(folder / "voices", ec);
  if (!ec) {
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code st_ec;
      auto status = it->symlink_status(st_ec);
      if (!st_ec && fs::is_directory(status)) continue;
      const std::string name = it->path().filename().string();
      if (base::text::is_valid_utf8(name) && !language.files.empty() && listed(language, "voices/" + name)) continue;
      doomed.push_back(it->path());
    }
    for (const fs::path& path : doomed) {
      std::error_code rm_ec;
      fs::remove(path, rm_ec);
      if (rm_ec) {
        base::log::warn(kLog, "pocket voices: could not remove {}: {}", path.string(), rm_ec.message());
      } else {
        base::log::info(kLog, "pocket voices: removed unlisted {}", path.string());
      }
    }
  }
  for (std::string_view name : kRetiredFiles) {
    if (listed(language, name)) continue;
    const fs::path path = folder / name;
    std::error_code rm_ec;
    if (fs::remove(path, rm_ec)) {
      base::log::info(kLog, "pocket voices: removed retired {}", path.string());
    } else if (rm_ec && rm_ec != std::errc::no_such_file_or_directory) {
      base::log::warn(kLog, "pocket voices: could not remove {}: {}", path.string(), rm_ec.message());
    }
  }
}

namespace {

std::expected<void, std::string> install_locked(const ma::Manifest& language, const fs::path& folder,
                                                std::string_view directory, const std::vector<fs::path>& sources,
                                                const ReportSink& output, const InstallOptions& options) {
  auto folder_lock = ma::lock_preparation(folder, ma::kLockWait, options.clock);
  if (!folder_lock) return std::unexpected(folder_lock.error());
  if (ma::folder_is_complete(folder, language)) {
    remove_unlisted(folder, language);
    return {};
  }
  if (auto removed = ma::remove_complete_marker(folder); !removed) return removed;
  if (!sources.empty()) {
    if (auto copied = ma::copy_from_sources(folder, language, sources, options.base_url); !copied) {
      base::log::warn(kLog, "pocket voice {}: could not copy what is on the computer: {}", directory, copied.error());
    }
  }
  const std::vector<ma::Asset> missing = ma::invalid_files(folder, language);
  for (const ma::Asset& file : missing) {
    auto target = ma::safe_model_path(folder, file.path);
    if (!target) return std::unexpected(target.error());
    std::error_code ec;
    fs::remove(*target, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  }
  if (!missing.empty()) {
    const base::json::Value status = status_report(directory);
    record_install_progress(directory, status);
    if (output) output(status);
    std::uint64_t total = 0;
    for (const ma::Asset& file : missing) total += file.bytes;
    model_preparation::DownloadRun run;
    run.clock = options.clock;
    const std::uint64_t count = missing.size();
    for (std::uint64_t i = 0; i < count; ++i) {
      const ma::Asset& file = missing[i];
      base::log::info(kLog, "pocket voice {}: fetching {} ({} MB)", directory, file.path, file.bytes / 1'048'576);
      auto target = ma::open_pinned_target(folder, file);
      if (!target) return std::unexpected(target.error());
      model_preparation::ProgressSink sink = [&, i](base::json::Value report) {
        report["file_index"] = i + 1;
        report["file_count"] = count;
        record_install_progress(directory, report);
        if (output) output(report);
      };
      if (auto fetched = model_preparation::download_file(run, file, target->temp, total, sink); !fetched) {
        return fetched;
      }
      if (auto installed = ma::install_checked_file(target->temp, file, target->destination); !installed) {
        return installed;
      }
    }
  }
  if (auto marked = ma::write_complete_marker(folder, language); !marked) return marked;
  remove_unlisted(folder, language);
  return {};
}

}  // namespace

std::expected<void, std::string> install_language(const ma::Manifest& manifest, const fs::path& root,
                                                  std::string_view directory, const std::vector<fs::path>& sources,
                                                  const ReportSink& output, const InstallOptions& options) {
  record_install_progress(directory, base::json::Value());
  auto result = [&]() -> std::expected<void, std::string> {
    auto language = language_manifest(manifest, directory, options.base_url);
    if (!language) return std::unexpected(language.error());
    auto folder = ma::safe_model_path(root, directory);
    if (!folder) return std::unexpected(folder.error());
    std::lock_guard lock(g_install_lock);
    return install_locked(*language, *folder, directory, sources, output, options);
  }();
  record_install_outcome(directory, result.has_value());
  return result;
}

}  // namespace app_lib::voice_assets::pocket::install
