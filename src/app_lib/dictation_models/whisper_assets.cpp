#include "app_lib/dictation_models/whisper_assets.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "base/net/error.hpp"
#include "base/net/http.hpp"
#include "app_lib/dictation_catalogue/default_engine.hpp"
#include "app_lib/dictation_models/install.hpp"
#include "app_lib/lib/system_services.hpp"
#include "app_lib/dictation_models/models.hpp"
#include "app_lib/model_preparation/download.hpp"
#include "app_lib/model_preparation/model_preparation.hpp"
#include "app_lib/shared/model_assets/digest.hpp"
#include "app_lib/shared/model_assets/files.hpp"

namespace app_lib::dictation_models {

namespace dc = dictation_catalogue;

namespace {

constexpr std::string_view kWhisperAssetsLog = "app_lib::dictation_models";
constexpr std::string_view kPrepareLog = "app_lib::dictation_models::prepare";
constexpr std::string_view kAssetsLog = "app_lib::voice_assets";
constexpr std::string_view kNotIntact = "a downloaded file did not arrive intact";

std::mutex g_verification_mutex;
VerificationRecord g_record;
std::mutex g_preparation_lock;

std::string whisper_errno_text() { return base::fs::system_error_text(errno); }

void emit_progress(const RepairContext& context, std::uint64_t downloaded, std::uint64_t total, std::uint64_t index,
                   std::uint64_t count) {
  if (context.emit) context.emit(kWhisperProgressEvent, progress_payload(downloaded, total, index, count));
}

std::uint64_t missing_in(const std::optional<fs::path>& folder, const std::vector<ma::Asset>& files) {
  std::uint64_t missing = 0;
  for (const ma::Asset& file : files) {
    if (!folder || !ma::file_is_valid(*folder, file)) missing += file.bytes;
  }
  return missing;
}

std::uint64_t total_of(const std::vector<ma::Asset>& files) {
  std::uint64_t total = 0;
  for (const ma::Asset& file : files) total += file.bytes;
  return total;
}

bool all_present(const fs::path& folder, const std::vector<ma::Asset>& files) {
  for (const ma::Asset& file : files) {
    struct stat st {};
    if (::stat((folder / file.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != file.bytes) {
      return false;
    }
  }
  return true;
}

// The partial name: the extension replaced by "partial", or ".partial" appended.
fs::path partial_path(const fs::path& target) {
  fs::path partial = target;
  partial.replace_extension("partial");
  return partial;
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(whisper_errno_text());
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> copy_missing_files(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::path name = it->path().filename();
    if (it->is_directory(ec)) {
      if (auto copied = copy_missing_files(it->path(), target / name); !copied) return copied;
      continue;
    }
    if (ec) return std::unexpected(ec.message());
    if (it->path().extension() == ".onnx") continue;
    if (fs::exists(fs::symlink_status(target / name, ec))) continue;
    fs::copy_file(it->path(), target / name, fs::copy_options::skip_existing, ec);
    if (ec) return std::unexpected(ec.message());
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> write_marker(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(whisper_errno_text());
  auto written = write_all(fd, "1");
  if (::close(fd) != 0 && written) return std::unexpected(whisper_errno_text());
  return written;
}

}  // namespace

nlohmann::ordered_json progress_payload(std::uint64_t downloaded, std::uint64_t total, std::uint64_t index,
                                        std::uint64_t count) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["downloaded_bytes"] = downloaded;
  payload["total_bytes"] = total;
  payload["file_index"] = index;
  payload["file_count"] = count;
  return payload;
}

std::mutex& verification_lock() { return g_verification_mutex; }
VerificationRecord& verification_record() { return g_record; }

bool verify_and_remember(VerificationRecord& record, const fs::path& folder, const std::vector<ma::Asset>& files) {
  const auto before = dc::file_stamps(folder, files);
  if (!all_present(folder, files)) return false;
  for (const ma::Asset& file : files) {
    if (!ma::file_is_valid(folder, file)) return false;
  }
  const auto after = dc::file_stamps(folder, files);
  if (before && (!after || *before != *after)) return false;
  if (after) {
    record.folder = folder;
    record.stamps = *after;
  } else {
    record = {};
  }
  return true;
}

WhisperStatus whisper_status_of(const std::vector<ma::Asset>& files, const std::vector<fs::path>& candidates,
                                const std::optional<fs::path>& repair_folder) {
  std::lock_guard lock(g_verification_mutex);
  std::optional<fs::path> answer;
  if (g_record.folder) {
    const auto now = dc::file_stamps(*g_record.folder, files);
    if (now && *now == g_record.stamps) answer = g_record.folder;
  }
  if (!answer) {
    for (const fs::path& candidate : candidates) {
      // A failed candidate leaves the record as it was.
      VerificationRecord attempt;
      if (verify_and_remember(attempt, candidate, files)) {
        g_record = std::move(attempt);
        answer = candidate;
        break;
      }
    }
  }
  dc::set_whisper_folder(answer);
  WhisperStatus status;
  status.ready = answer.has_value();
  status.total_bytes = total_of(files);
  status.missing_bytes = status.ready ? 0 : missing_in(repair_folder, files);
  return status;
}

std::expected<WhisperStatus, std::string> whisper_status() {
  const dc::DictationModelEntry& builtin = dc::builtin_entry();
  const std::vector<ma::Asset>& files = builtin.manifest.files;
  if (auto root = dc::recorded_models_root()) {
    const auto manifest = dc::resource_manifest();
    WhisperStatus status;
    status.total_bytes = total_of(files);
    status.ready = dc::model_set_verified.load() && manifest && ma::is_complete(*root, *manifest);
    status.missing_bytes = status.ready ? 0 : missing_in(*root, files);
    return status;
  }
  auto repair = dc::whisper_repair_dir();
  if (!repair) return std::unexpected(std::string("Whisper repair directory is unavailable"));
  auto data = dc::app_data();
  if (!data) return std::unexpected(std::string("Could not locate the app data folder"));
  return whisper_status_of(files, {dc::resource_models_dir(), *repair, *data / "voice-assets" / "whisper"}, *repair);
}

std::expected<void, std::string> fetch_asset_with_progress(const fs::path& folder, const ma::Asset& asset,
                                                           FileProgress progress, const RepairContext& context) {
  auto target = ma::safe_model_path(folder, asset.path);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  if (ec) return std::unexpected("could not create " + target->parent_path().string() + ": " + ec.message());
  const fs::path partial = partial_path(*target);
  remove_quietly(partial);

  base::async::Clock& clock = context.clock != nullptr ? *context.clock : base::async::real_clock();
  auto& runtime = base::async::default_runtime();
  base::net::StreamOptions options;
  options.connect_timeout = context.connect_timeout;
  options.idle_timeout = context.idle_timeout;
  options.max_redirects = 0;
  // The response head must arrive within the connect time-out, each piece of the body within the
  // idle time-out, both counted on the context's clock: a stalled server cannot hold the repair.
  auto opened = runtime.block_on(
      base::async::with_timeout(clock, context.connect_timeout, base::net::open_stream("GET", asset.url, {}, {}, options)));
  if (!opened) return std::unexpected(std::string("could not reach the download server: the server did not answer in time"));
  if (!*opened) return std::unexpected("could not reach the download server: " + opened->error().text());
  base::net::ResponseStream& stream = **opened;
  if (stream.status() < 200 || stream.status() > 299) {
    return std::unexpected("the download server answered " + std::to_string(stream.status()) + " " +
                           std::string(base::net::status_reason(stream.status())) + " for one of the voice files");
  }

  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("could not write to " + partial.string() + ": " + whisper_errno_text());
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::close(fd);
    remove_quietly(partial);
    return std::unexpected(std::move(text));
  };

  ma::Sha256 digest;
  std::uint64_t received = 0;
  auto last_report = clock.now();
  for (;;) {
    auto timed = runtime.block_on(base::async::with_timeout(clock, context.idle_timeout, stream.read_some()));
    if (!timed) return fail("the download was interrupted: the server sent nothing in time");
    if (!*timed) return fail("the download was interrupted: " + timed->error().text());
    const std::string& chunk = **timed;
    if (chunk.empty()) break;
    received += chunk.size();
    // More than the pin can never verify: stop reading at once.
    if (received > asset.bytes) {
      stream.close();
      base::log::error(kAssetsLog, "voice assets: {} is longer than its pinned {} bytes", asset.path, asset.bytes);
      return fail(std::string(kNotIntact));
    }
    digest.update(chunk);
    ma::count_hashed_file_bytes(chunk.size());
    if (auto written = write_all(fd, chunk); !written) return fail("could not write the download to disk: " + written.error());
    progress.downloaded += chunk.size();
    const auto now = clock.now();
    if (now - last_report >= model_preparation::kProgressInterval) {
      last_report = now;
      emit_progress(context, progress.downloaded, progress.total, progress.index, progress.count);
    }
  }
  if (::fsync(fd) != 0) return fail("could not finish writing the download: " + whisper_errno_text());
  if (::close(fd) != 0) {
    const std::string text = whisper_errno_text();
    remove_quietly(partial);
    return std::unexpected("could not finish writing the download: " + text);
  }
  const std::string got = digest.hex();
  if (got != asset.sha256) {
    remove_quietly(partial);
    base::log::error(kAssetsLog, "voice assets: checksum mismatch for {} (expected {}, got {})", asset.path,
                     asset.sha256, got);
    return std::unexpected(std::string(kNotIntact));
  }
  if (std::rename(partial.c_str(), target->c_str()) != 0) {
    return std::unexpected("could not install a downloaded file: " + whisper_errno_text());
  }
  emit_progress(context, progress.downloaded, progress.total, progress.index, progress.count);
  return {};
}

std::expected<void, std::string> stage_installed_files(const std::vector<ma::Asset>& files, const fs::path& source,
                                                       const fs::path& target) {
  std::vector<std::string> dirs;
  for (const ma::Asset& file : files) {
    const auto slash = file.path.rfind('/');
    if (slash != std::string::npos) dirs.push_back(file.path.substr(0, slash));
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const std::string& dir : dirs) {
    auto from = ma::safe_model_path(source, dir);
    auto to = ma::safe_model_path(target, dir);
    if (!from || !to) continue;
    std::error_code ec;
    if (!fs::exists(*from, ec)) continue;
    if (auto copied = copy_missing_files(*from, *to); !copied) {
      return std::unexpected("could not stage the model files: " + copied.error());
    }
  }
  return {};
}

std::expected<void, std::string> repair_whisper_into(const fs::path& folder, const std::vector<ma::Asset>& files,
                                                     const RepairContext& context) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  if (context.staging_source) {
    if (auto staged = stage_installed_files(files, *context.staging_source, folder); !staged) return staged;
  }
  std::vector<ma::Asset> wanted;
  for (const ma::Asset& file : files) {
    if (!ma::file_is_valid(folder, file)) wanted.push_back(file);
  }
  const std::uint64_t total = total_of(wanted);
  std::uint64_t downloaded = 0;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    FileProgress progress{downloaded, total, i + 1, wanted.size()};
    if (auto fetched = fetch_asset_with_progress(folder, wanted[i], progress, context); !fetched) return fetched;
  }
  {
    std::lock_guard lock(g_verification_mutex);
    if (!verify_and_remember(g_record, folder, files)) return std::unexpected(std::string("Whisper repair did not verify."));
  }
  if (auto marked = write_marker(folder / ".complete"); !marked) {
    base::log::warn(kAssetsLog, "voice assets: could not mark the download complete: {}", marked.error());
  }
  dc::set_whisper_folder(folder);
  return {};
}

std::mutex& model_preparation_lock() { return g_preparation_lock; }

std::expected<void, std::string> run_model_set_repair(const fs::path& voice_resources, const fs::path& data_folder,
                                                      const RepairContext& context) {
  dc::model_set_preparing.store(true);
  auto repair = [&]() -> std::expected<void, std::string> {
    const std::string base_url = model_preparation::asset_base_url(voice_resources);
    auto set = ma::load_model_set_manifest(voice_resources, data_folder, base_url);
    if (!set) return std::unexpected(set.error());
    auto sources = ma::model_source_folders(voice_resources, data_folder, std::nullopt);
    if (!sources) return std::unexpected(sources.error());
    auto lock = ma::lock_preparation(set->folder, ma::kLockWait, context.clock);
    if (!lock) return std::unexpected(lock.error());
    auto copied = ma::install_or_verify(set->folder, set->manifest, voice_resources / "models", *sources, base_url);
    if (!copied) return std::unexpected(copied.error());
    if (*copied) return {};
    if (auto removed = ma::remove_complete_marker(set->folder); !removed) return removed;
    const std::vector<ma::Asset> missing = ma::invalid_files(set->folder, set->manifest);
    const std::uint64_t total = total_of(missing);
    model_preparation::DownloadRun run;
    run.clock = context.clock;
    // The whole set is reported as one file.
    model_preparation::ProgressSink sink = [&](base::json::Value report) {
      auto kind = report.find("kind");
      if (kind == report.end() || *kind != "progress") return;
      emit_progress(context, report.value("downloaded", std::uint64_t{0}), report.value("total", std::uint64_t{0}), 1, 1);
    };
    for (const ma::Asset& file : missing) {
      auto target = ma::open_pinned_target(set->folder, file);
      if (!target) return std::unexpected(target.error());
      if (auto fetched = model_preparation::download_file(run, file, target->temp, total, sink); !fetched) return fetched;
      if (auto installed = ma::install_checked_file(target->temp, file, target->destination); !installed) {
        return installed;
      }
    }
    if (!ma::invalid_files(set->folder, set->manifest).empty()) {
      return std::unexpected(std::string("The prepared voice models did not verify"));
    }
    return ma::write_complete_marker(set->folder, set->manifest);
  };
  auto result = repair();
  dc::model_set_verified.store(result.has_value());
  dc::model_set_preparing.store(false);
  return result;
}

std::expected<void, std::string> verify_whisper_assets(const WhisperFolders& folders, const RepairContext& context) {
  if (dc::recorded_models_root()) {
    {
      std::lock_guard lock(g_preparation_lock);
      if (!folders.data_folder) return std::unexpected(std::string("Could not locate the app data folder"));
      if (!folders.voice_resources) return std::unexpected(std::string("The installed voice resources are unavailable"));
      if (auto repaired = run_model_set_repair(*folders.voice_resources, *folders.data_folder, context); !repaired) {
        return repaired;
      }
    }
    auto status = whisper_status();
    if (!status) return std::unexpected(status.error());
    if (!status->ready) return std::unexpected(std::string("Whisper did not verify"));
    return {};
  }
  std::lock_guard repair_lock(dc::whisper_repair_lock());
  auto status = whisper_status();
  if (!status) return std::unexpected(status.error());
  if (status->ready) return {};
  auto folder = dc::whisper_repair_dir();
  if (!folder) return std::unexpected(std::string("Whisper repair directory is unavailable"));
  return repair_whisper_into(*folder, dc::builtin_entry().manifest.files, context);
}

std::expected<nlohmann::ordered_json, std::string> make_model_available(const dc::DictationModelEntry& entry,
                                                                        const WhisperFolders& folders,
                                                                        const RepairContext& context) {
  if (entry.builtin) {
    if (auto verified = verify_whisper_assets(folders, context); !verified) return std::unexpected(verified.error());
  } else {
    auto downloads = dc::download_folders();
    if (!downloads) return std::unexpected(std::string("dictation models are unavailable"));
    install::ProgressCallback progress = [&](std::uint64_t downloaded, std::uint64_t total, std::uint64_t index,
                                             std::uint64_t count) {
      if (context.emit) context.emit("dictation-model-progress", progress_payload(downloaded, total, index, count));
    };
    install::InstallOptions options;
    options.clock = context.clock;
    if (auto installed = install::download_model(downloads->downloads_root, entry, progress, options); !installed) {
      base::log::error(kWhisperAssetsLog, "dictation model {}: download failed: {}", entry.id, installed.error());
      return std::unexpected(installed.error());
    }
  }
  switch_worker_model();
  return model_list();
}

WhisperFolders installed_whisper_folders() {
  WhisperFolders folders;
  if (auto resources = lib::resources_dir()) folders.voice_resources = *resources / "agent-voice";
  folders.data_folder = dc::app_data();
  return folders;
}

void prepare_selected_model(const WhisperFolders& folders, const RepairContext& context) {
  auto downloads = dc::download_folders();
  if (!downloads) return;
  auto choice = dc::read_choice(downloads->choice_file);
  if (!choice) return;
  const dc::DictationModelEntry* entry = dc::find_entry(*choice);
  if (entry == nullptr) return;
  const bool installed =
      entry->builtin ? dc::builtin_model_installed() : dc::model_installed(downloads->downloads_root, *entry);
  if (installed) return;
  if (auto made = make_model_available(*entry, folders, context); made) {
    base::log::info(kPrepareLog, "dictation: model {} is ready", entry->id);
  } else {
    base::log::warn(kPrepareLog, "dictation: preparing {} failed: {}", entry->id, made.error());
  }
}

void prepare_after_model_set(RepairContext context) {
  if (dictation_default::default_engine() != "whisper") return;
  const auto folders = installed_whisper_folders();
  if (folders.voice_resources && !context.staging_source) context.staging_source = *folders.voice_resources / "models";
  prepare_selected_model(folders, context);
}

}  // namespace app_lib::dictation_models
