#include "app_lib/voice_assets/pocket.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/json/text.hpp"
#include "base/log.hpp"
#include "app_lib/dictation_catalogue/catalogue.hpp"
#include "app_lib/lib/system_services.hpp"
#include "app_lib/model_preparation/model_preparation.hpp"
#include "app_lib/shared/model_assets/files.hpp"
#include "app_lib/shared/model_assets/manifest.hpp"
#include "app_lib/voice_assets/pocket/install.hpp"

namespace app_lib::voice_assets::pocket {

namespace {

constexpr std::string_view kLog = "app_lib::voice_assets::pocket";

// The catalogue of reply-voice directories. The pins of every file reach the program through
// the generated "pocket-voice-assets.json"; this text keeps the lists the program reads.
constexpr std::string_view kCatalogue = R"(# Reply-voice directories, in install order.
POCKET_LANGUAGES=en de zh kokoro fr es nl cs el et
# Files of every directory without a list of its own (the large weights last).
POCKET_FILES=bundle.json tokenizer.json voices/eponine.safetensors voices/eve.safetensors voices/george.safetensors voices/michael.safetensors text_conditioner.onnx mimi_decoder_int8.onnx flow_lm_flow_int8.onnx flow_lm_step_int8.onnx
POCKET_ZH_FILES=config.json tokenizer.json tokenizer_config.json voices/zf_088.bin voices/zf_086.bin voices/zm_011.bin voices/zm_031.bin onnx/model.onnx
POCKET_ZH_EXPORTED_FILES=onnx/model.onnx
# Kokoro speaks the languages the other directories do not.
POCKET_KOKORO_SPEAKS=it pt hi ja
POCKET_KOKORO_FILES=config.json tokenizer.json tokenizer_config.json onnx/model.onnx
)";

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string value_in(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('#')) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == key) return std::string(trim(line.substr(eq + 1)));
  }
  return {};
}

std::string value(std::string_view key) { return value_in(kCatalogue, key); }

bool is_directory(std::string_view name) {
  auto dirs = split_ws(value("POCKET_LANGUAGES"));
  return std::find(dirs.begin(), dirs.end(), name) != dirs.end();
}

std::vector<std::string> speaks(std::string_view directory) {
  auto list = split_ws(value("POCKET_" + upper(directory) + "_SPEAKS"));
  if (!list.empty()) return list;
  if (is_directory(directory)) return {std::string(directory)};
  return {};
}

std::vector<std::string> directories_for(const std::vector<std::string>& language_tags) {
  std::vector<std::string> wanted;
  for (const std::string& tag : language_tags) {
    std::string_view t = trim(tag);
    t = t.substr(0, t.find_first_of("_-"));
    if (t.empty()) continue;
    std::string code(t);
    for (char& c : code) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (std::find(wanted.begin(), wanted.end(), code) == wanted.end()) wanted.push_back(std::move(code));
  }
  std::vector<std::string> out;
  for (const std::string& dir : split_ws(value("POCKET_LANGUAGES"))) {
    bool keep = dir == "en";
    for (const std::string& spoken : speaks(dir)) {
      if (std::find(wanted.begin(), wanted.end(), spoken) != wanted.end()) keep = true;
    }
    if (keep) out.push_back(dir);
  }
  return out;
}

std::string display_name(std::string_view directory) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"de", "German"}, {"fr", "French"}, {"es", "Spanish"}, {"nl", "Dutch"},   {"cs", "Czech"},
      {"el", "Greek"},  {"et", "Estonian"}, {"zh", "Chinese"}, {"kokoro", "Italian, Portuguese, Hindi and Japanese"}};
  for (auto [dir, name] : kNames) {
    if (dir == directory) return std::string(name);
  }
  return "English";
}

std::expected<void, std::string> prepare_for_setup(const std::filesystem::path& voice_resources,
                                                   const std::filesystem::path& data_folder,
                                                   const std::vector<std::string>& language_tags,
                                                   const std::vector<std::filesystem::path>& extra_sources,
                                                   const ReportSink& output, std::string_view base_url,
                                                   base::async::Clock* clock) {
  namespace fs = std::filesystem;
  const fs::path manifest_file = voice_resources / "pocket-voice-assets.json";
  std::error_code ec;
  if (!fs::exists(manifest_file, ec) || ec) return {};
  auto manifest = shared::model_assets::read_manifest(manifest_file, base_url);
  if (!manifest) return std::unexpected(manifest.error());
  const fs::path root = data_folder / "voice-assets" / "pocket";

  std::optional<std::string> first_failure;
  for (const std::string& dir : directories_for(language_tags)) {
    std::vector<fs::path> candidates{voice_resources / "pocket" / dir};
    if (dir == "kokoro") {
      for (const fs::path& extra : extra_sources) candidates.push_back(extra / "onnx-community" / "Kokoro-82M-v1.0-ONNX");
    }
    std::vector<fs::path> sources;
    for (fs::path& candidate : candidates) {
      std::error_code dir_ec;
      if (fs::is_directory(candidate, dir_ec)) sources.push_back(std::move(candidate));
    }
    install::InstallOptions options{.base_url = std::string(base_url), .clock = clock};
    auto installed = install::install_language(*manifest, root, dir, sources, output, options);
    if (!installed) {
      base::log::error(kLog, "pocket voice {}: preparation failed: {}", dir, installed.error());
      if (!first_failure) first_failure = installed.error();
    }
  }
  if (first_failure) return std::unexpected(*first_failure);
  return {};
}

}  // namespace app_lib::voice_assets::pocket

// ---- The Pocket manifest, root, status and removal ----

namespace app_lib::voice_assets::pocket {

namespace {

namespace fs = std::filesystem;
namespace ma = shared::model_assets;

struct ManifestCell {
  std::once_flag once;
  std::optional<ma::Manifest> manifest;
  std::string base_url{ma::kDefaultAssetBaseUrl};
  std::optional<fs::path> voice_resources;  // where the manifest was looked for
};
ManifestCell g_manifest;

std::mutex g_root_mutex;
bool g_root_set = false;
std::optional<fs::path> g_root;

std::mutex g_wanted_mutex;
std::vector<std::string> g_wanted;

constexpr std::string_view kRemovable[] = {"kokoro"};

void load_once(const std::optional<fs::path>& voice_resources) {
  std::call_once(g_manifest.once, [&] {
    g_manifest.voice_resources = voice_resources;
    if (!voice_resources) return;
    const fs::path file = *voice_resources / "pocket-voice-assets.json";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    g_manifest.base_url = model_preparation::asset_base_url(*voice_resources);
    auto manifest = ma::read_manifest(file, g_manifest.base_url);
    if (!manifest) {
      base::log::error(kLog, "pocket voices: manifest is unreadable: {}", manifest.error());
      return;
    }
    g_manifest.manifest = std::move(*manifest);
  });
}

std::optional<fs::path> resources_voice_folder() {
  auto resources = lib::resources_dir();
  if (!resources) return std::nullopt;
  return *resources / "agent-voice";
}

// The voice resources the manifest was looked for in.
std::optional<fs::path> installed_voice_resources() {
  load_once(resources_voice_folder());
  return g_manifest.voice_resources;
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> unsigned_of(const base::json::Value& report, const char* key) {
  auto it = report.find(key);
  if (it == report.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::optional<std::string> pocket_directory(std::string_view name) {
  if (!is_directory(name)) return std::nullopt;
  return std::string(name);
}

void load_pocket_manifest(const fs::path& voice_resources) { load_once(voice_resources); }

std::optional<ma::Manifest> pocket_manifest() {
  load_once(resources_voice_folder());
  return g_manifest.manifest;
}

std::string pocket_asset_base() {
  load_once(resources_voice_folder());
  return g_manifest.base_url;
}

void setup_pocket_root(const std::expected<fs::path, std::string>& data_folder) {
  std::optional<fs::path> root;
  if (pocket_manifest()) {
    if (data_folder) root = *data_folder / "voice-assets" / "pocket";
  } else {
    root = fs::path("voice-assets") / "pocket";
  }
  std::lock_guard lock(g_root_mutex);
  if (g_root_set) return;
  g_root_set = true;
  g_root = root;
  if (root) base::log::info(kLog, "pocket voices: load from {}", root->string());
}

std::optional<fs::path> pocket_root() {
  std::lock_guard lock(g_root_mutex);
  return g_root;
}

std::vector<std::string> root_arguments() {
  auto root = pocket_root();
  if (!root) return {};
  return {"--pocket-root", root->string()};
}

PocketVoiceStatus language_status(std::string_view directory) {
  auto root = pocket_root();
  if (!root) return {};
  const fs::path folder = *root / std::string(directory);
  if (auto manifest = pocket_manifest()) {
    if (auto language = install::language_manifest(*manifest, directory, pocket_asset_base())) {
      PocketVoiceStatus status;
      status.ready = ma::folder_is_complete(folder, *language);
      if (!status.ready) {
        for (const ma::Asset& file : language->files) {
          struct stat st {};
          if (::stat((folder / file.path).c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file.bytes) {
            status.missing_bytes += file.bytes;
          }
        }
      }
      return status;
    }
  }
  std::string files = value("POCKET_" + upper(directory) + "_FILES");
  if (files.empty()) files = value("POCKET_FILES");
  PocketVoiceStatus status{true, 0};
  for (const std::string& file : split_ws(files)) {
    if (!is_plain_file(folder / file)) status.ready = false;
  }
  return status;
}

std::string status_json(const PocketVoiceStatus& status) {
  base::json::Ordered out = base::json::Ordered::object();
  out["ready"] = status.ready;
  out["missing_bytes"] = status.missing_bytes;
  return base::json::dump(out);
}

std::vector<fs::path> pocket_source_folders(const fs::path& voice_resources, std::string_view directory,
                                            const std::vector<fs::path>& model_folders) {
  std::vector<fs::path> candidates{voice_resources / "pocket" / std::string(directory)};
  if (directory == "kokoro") {
    for (const fs::path& folder : model_folders) candidates.push_back(folder / "onnx-community" / "Kokoro-82M-v1.0-ONNX");
  }
  std::vector<fs::path> out;
  for (fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) out.push_back(std::move(candidate));
  }
  return out;
}

void set_wanted_pocket_languages(std::vector<std::string> wanted) {
  std::lock_guard lock(g_wanted_mutex);
  g_wanted = std::move(wanted);
}

std::vector<std::string> wanted_pocket_languages() {
  std::lock_guard lock(g_wanted_mutex);
  return g_wanted;
}

void remove_voice_dir(const fs::path& root, std::string_view name) {
  constexpr std::string_view kRemoveLog = "app_lib::voice_assets::pocket::remove";
  const fs::path folder = root / std::string(name);
  const fs::path staging = root / (std::string(name) + ".removing");
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) {
    ec.clear();
    fs::rename(folder, staging, ec);
    if (!ec) fs::remove_all(staging, ec);
  }
  if (!ec) {
    base::log::info(kRemoveLog, "pocket voices: removed {}, which no language here needs", folder.string());
  } else if (ec != std::errc::no_such_file_or_directory) {
    base::log::warn(kRemoveLog, "pocket voices: could not remove {}: {}", folder.string(), ec.message());
  }
}

void remove_unneeded_voices(const std::vector<std::string>& languages, const fs::path& root) {
  std::lock_guard lock(install::install_lock());
  const std::vector<std::string> wanted = wanted_pocket_languages();
  const std::vector<std::string> needed = directories_for(languages);
  for (std::string_view name : kRemovable) {
    const bool kept = std::find(needed.begin(), needed.end(), name) != needed.end() ||
                      std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    if (!kept) remove_voice_dir(root, name);
  }
}

std::expected<void, std::string> ensure_english(base::async::Clock* clock) {
  auto manifest = pocket_manifest();
  auto root = pocket_root();
  auto voice_resources = installed_voice_resources();
  if (!manifest || !root || !voice_resources) return {};
  if (language_status("en").ready) return {};
  install::InstallOptions options{.base_url = pocket_asset_base(), .clock = clock};
  return install::install_language(*manifest, *root, "en", pocket_source_folders(*voice_resources, "en", {}), {},
                                   options);
}

std::optional<base::json::Ordered> progress_payload(std::string_view directory, const base::json::Value& report) {
  if (!report.is_object()) return std::nullopt;
  auto kind = report.find("kind");
  if (kind == report.end() || !kind->is_string() || kind->get<std::string>() != "progress") return std::nullopt;
  base::json::Ordered out = base::json::Ordered::object();
  out["language"] = std::string(directory);
  out["downloaded_bytes"] = unsigned_of(report, "downloaded").value_or(0);
  out["total_bytes"] = unsigned_of(report, "total").value_or(0);
  out["file_index"] = unsigned_of(report, "file_index").value_or(1);
  out["file_count"] = unsigned_of(report, "file_count").value_or(1);
  return out;
}

std::expected<PocketVoiceStatus, std::string> voice_status(std::string_view name) {
  auto directory = pocket_directory(name);
  if (!directory) return std::unexpected("no Pocket voice for " + std::string(name));
  return language_status(*directory);
}

std::expected<PocketVoiceStatus, std::string> ensure_voice(std::string_view name, const ReportSink& output,
                                                           base::async::Clock* clock) {
  auto directory = pocket_directory(name);
  if (!directory) return std::unexpected("no Pocket voice for " + std::string(name));
  const PocketVoiceStatus status = language_status(*directory);
  auto manifest = pocket_manifest();
  auto root = pocket_root();
  auto voice_resources = installed_voice_resources();
  if (!manifest || !root || !voice_resources || status.ready) return status;
  std::vector<fs::path> model_folders;
  if (auto data = dictation_catalogue::app_data()) {
    if (auto listed = ma::list_model_folders(*data)) model_folders = std::move(*listed);
  }
  install::InstallOptions options{.base_url = pocket_asset_base(), .clock = clock};
  auto installed = install::install_language(*manifest, *root, *directory,
                                             pocket_source_folders(*voice_resources, *directory, model_folders),
                                             output, options);
  if (!installed) {
    base::log::error(kLog, "pocket voice {}: download failed: {}", *directory, installed.error());
    return std::unexpected(installed.error());
  }
  return language_status(*directory);
}

}  // namespace app_lib::voice_assets::pocket
