#include "app_lib/dictation_catalogue/catalogue.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include "base/fs/file.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "app_lib/lib/system_services.hpp"
#include "app_lib/model_preparation/model_preparation.hpp"
#include "app_lib/shared/model_assets/files.hpp"

namespace app_lib::dictation_catalogue {

namespace {

constexpr std::string_view kLog = "app_lib::dictation_models";
constexpr std::string_view kFile = "dictation-models.env";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// An optional "+" and decimal digits that fit the type's range.
std::optional<std::uint64_t> unsigned_number(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::expected<std::vector<ModelAccuracy>, std::string> parse_accuracy(std::string_view key, std::string_view value) {
  std::vector<ModelAccuracy> out;
  for (const std::string& item : words(value)) {
    const std::size_t colon = item.find(':');
    const std::string code = item.substr(0, colon);
    const bool code_ok = colon != std::string::npos && code.size() >= 2 && code.size() <= 3 &&
                         std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (!code_ok) return fail(std::string(key) + " has " + item + ", not <code>:<0-100>");
    auto score = unsigned_number(std::string_view(item).substr(colon + 1), 100);
    if (!score || *score > 100) return fail(std::string(key) + " has " + item + ", not 0 to 100");
    for (const ModelAccuracy& seen : out) {
      if (seen.code == code) return fail(std::string(key) + " names " + code + " twice");
    }
    out.push_back(ModelAccuracy{code, static_cast<std::uint8_t>(*score)});
  }
  return out;
}

struct Cell {
  std::mutex mutex;
  std::optional<fs::path> value;
  void record(const fs::path& v) {
    std::lock_guard lock(mutex);
    if (!value) value = v;
  }
  std::optional<fs::path> get() {
    std::lock_guard lock(mutex);
    return value;
  }
  void forget() {
    std::lock_guard lock(mutex);
    value.reset();
  }
};

Cell g_app_data;
Cell g_models_root;
Cell g_repair_dir;
std::mutex g_manifest_mutex;
std::optional<ma::Manifest> g_resource_manifest;
std::mutex g_folders_mutex;
std::optional<DownloadFolders> g_folders;
std::mutex g_selection_mutex;
std::optional<std::string> g_selection;
std::mutex g_whisper_mutex;
std::optional<fs::path> g_whisper_folder;
std::mutex g_repair_lock;

struct Choice {
  std::string model;
};
constexpr auto json_record(const Choice*) {
  namespace j = base::json;
  return j::record<Choice>("Choice", j::field<&Choice::model>("model"));
}

// A pinned file under `root`: present (following links), not a folder, not a link, of its size.
bool present_with_size(const fs::path& path, std::uint64_t bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) return false;
  return static_cast<std::uint64_t>(st.st_size) == bytes;
}

std::string asset_base() {
  if (auto resources = lib::resources_dir()) return model_preparation::asset_base_url(*resources / "agent-voice");
  return std::string(ma::kDefaultAssetBaseUrl);
}

}  // namespace

std::string key_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else {
      out.push_back('_');
    }
  }
  return out;
}

std::optional<std::string> value_in(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == key) return std::string(trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

std::expected<std::vector<DictationModelEntry>, std::string> parse_catalogue_text(std::string_view text,
                                                                                  std::string_view base_url) {
  auto required = [&](const std::string& key) -> std::expected<std::string, std::string> {
    auto v = value_in(text, key);
    if (!v) return fail(std::string(kFile) + " has no " + key);
    return std::move(*v);
  };
  auto builtin = required("DICTATION_BUILTIN");
  if (!builtin) return std::unexpected(builtin.error());
  auto models = required("DICTATION_MODELS");
  if (!models) return std::unexpected(models.error());

  std::vector<DictationModelEntry> out;
  for (const std::string& id : words(*models)) {
    DictationModelEntry entry;
    entry.id = id;
    const std::string p = "DICTATION_" + key_form(id);
    auto dir = required(p + "_DIR");
    if (!dir) return std::unexpected(dir.error());
    entry.dir = *dir;
    if (auto streams = value_in(text, p + "_STREAMS")) {
      if (*streams != "yes") return fail(p + "_STREAMS is " + *streams + ", not yes");
      entry.streams = true;
    }
    auto languages = required(p + "_LANGUAGES");
    if (!languages) return std::unexpected(languages.error());
    if (*languages != "*") entry.languages = words(*languages);
    auto accuracy_text = required(p + "_ACCURACY");
    if (!accuracy_text) return std::unexpected(accuracy_text.error());
    auto accuracy = parse_accuracy(p + "_ACCURACY", *accuracy_text);
    if (!accuracy) return std::unexpected(accuracy.error());
    entry.accuracy = std::move(*accuracy);
    auto files = required(p + "_FILES");
    if (!files) return std::unexpected(files.error());
    entry.manifest.version = 1;
    for (const std::string& file : words(*files)) {
      const std::string f = p + "_" + key_form(file);
      auto sha256 = required(f + "_SHA256");
      if (!sha256) return std::unexpected(sha256.error());
      auto bytes_text = required(f + "_BYTES");
      if (!bytes_text) return std::unexpected(bytes_text.error());
      auto bytes = unsigned_number(*bytes_text, UINT64_MAX);
      if (!bytes) return fail(f + "_BYTES is not a size");
      ma::Asset asset{entry.dir + "/" + file, ma::asset_url(base_url, *sha256), *sha256, *bytes};
      if (entry.manifest.totalBytes <= UINT64_MAX - *bytes) entry.manifest.totalBytes += *bytes;
      entry.manifest.files.push_back(std::move(asset));
    }
    if (auto valid = ma::validate_manifest(entry.manifest, base_url); !valid) {
      return fail("dictation model " + id + ": " + valid.error());
    }
    entry.builtin = id == *builtin;
    out.push_back(std::move(entry));
  }
  if (std::count_if(out.begin(), out.end(), [](const DictationModelEntry& e) { return e.builtin; }) != 1) {
    return fail(std::string(kFile) + " must list its built-in model once");
  }
  return out;
}

const std::vector<DictationModelEntry>& entries() {
  static const std::vector<DictationModelEntry> parsed = [] {
    auto result = parse_catalogue_text(catalogue_text(), asset_base());
    if (!result) {
      std::fprintf(stderr, "dictation-models.env is valid: %s\n", result.error().c_str());
      std::abort();
    }
    return std::move(*result);
  }();
  return parsed;
}

const DictationModelEntry* find_entry(std::string_view id) {
  for (const DictationModelEntry& entry : entries()) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

const DictationModelEntry& builtin_entry() {
  for (const DictationModelEntry& entry : entries()) {
    if (entry.builtin) return entry;
  }
  std::fprintf(stderr, "the catalogue has its built-in model\n");
  std::abort();
}

ma::Manifest model_manifest(const DictationModelEntry& entry) {
  ma::Manifest out = entry.manifest;
  const std::string prefix = entry.dir + "/";
  for (ma::Asset& file : out.files) {
    if (file.path.starts_with(prefix)) file.path.erase(0, prefix.size());
  }
  return out;
}

bool model_installed(const fs::path& root, const DictationModelEntry& entry) {
  auto folder = ma::safe_model_path(root, entry.dir);
  return folder && ma::folder_is_complete(*folder, model_manifest(entry));
}

std::uint64_t missing_bytes(const fs::path& root, const DictationModelEntry& entry) {
  std::uint64_t missing = 0;
  const fs::path folder = root / entry.dir;
  for (const ma::Asset& file : model_manifest(entry).files) {
    struct stat st {};
    if (::stat((folder / file.path).c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file.bytes) {
      missing += file.bytes;
    }
  }
  return missing;
}

std::optional<std::vector<FileStamp>> file_stamps(const fs::path& root, const std::vector<ma::Asset>& files) {
  std::vector<FileStamp> out;
  out.reserve(files.size());
  for (const ma::Asset& file : files) {
    struct stat st {};
    if (::lstat((root / file.path).c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != file.bytes) {
      return std::nullopt;
    }
    out.push_back(FileStamp{static_cast<std::uint64_t>(st.st_size),
                            st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                            st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec,
                            static_cast<std::uint64_t>(st.st_ino)});
  }
  return out;
}

// ---- Process-wide state ----

void record_app_data(const fs::path& data) { g_app_data.record(data); }
std::optional<fs::path> app_data() { return g_app_data.get(); }
void record_models_root(const fs::path& root) { g_models_root.record(root); }
std::optional<fs::path> recorded_models_root() { return g_models_root.get(); }

void record_resource_manifest(const ma::Manifest& manifest) {
  std::lock_guard lock(g_manifest_mutex);
  if (!g_resource_manifest) g_resource_manifest = manifest;
}
std::optional<ma::Manifest> resource_manifest() {
  std::lock_guard lock(g_manifest_mutex);
  return g_resource_manifest;
}

void record_download_folders(const DownloadFolders& folders) {
  std::lock_guard lock(g_folders_mutex);
  if (!g_folders) g_folders = folders;
}
std::optional<DownloadFolders> download_folders() {
  std::lock_guard lock(g_folders_mutex);
  return g_folders;
}

std::expected<fs::path, std::string> models_root() {
  if (auto root = recorded_models_root()) return *root;
  if (auto data = app_data()) return *data / "voice-assets" / "models";
  return fail("no app data directory: the application data folder was not resolved");
}

std::mutex& selection_lock() { return g_selection_mutex; }
std::optional<std::string> selection() {
  std::lock_guard lock(g_selection_mutex);
  return g_selection;
}
void set_selection_locked(std::optional<std::string> id) { g_selection = std::move(id); }

std::optional<std::string> read_choice(const fs::path& choice_file) {
  std::error_code ec;
  const auto size = fs::file_size(choice_file, ec);
  if (ec || size > 1024) return std::nullopt;
  auto text = base::fs::read_file(choice_file, 1024);
  if (!text) return std::nullopt;
  auto choice = base::json::read_text<Choice>(*text);
  if (!choice) {
    base::log::warn(kLog, "dictation: unreadable dictation-model.json: {}", choice.error());
    return std::nullopt;
  }
  if (find_entry(choice->model) == nullptr) return std::nullopt;
  return choice->model;
}

const DictationModelEntry& selected_model() {
  if (auto id = selection()) {
    if (const DictationModelEntry* entry = find_entry(*id)) return *entry;
  }
  return builtin_entry();
}

ActiveModel active_model() {
  const DictationModelEntry& selected = selected_model();
  if (!selected.builtin) {
    if (auto folders = download_folders(); folders && model_installed(folders->downloads_root, selected)) {
      return ActiveModel{folders->downloads_root / selected.dir, selected.id};
    }
  }
  return ActiveModel{builtin_model_folder(), builtin_entry().id};
}

bool any_model_ready() {
  const DictationModelEntry& selected = selected_model();
  if (!selected.builtin) {
    if (auto folders = download_folders(); folders && model_installed(folders->downloads_root, selected)) return true;
  }
  return builtin_model_installed();
}

// ---- The built-in model's folders ----

std::atomic<bool> model_set_preparing{false};
std::atomic<bool> model_set_verified{false};
std::mutex& whisper_repair_lock() { return g_repair_lock; }
void record_whisper_repair_dir(const fs::path& folder) { g_repair_dir.record(folder); }
std::optional<fs::path> whisper_repair_dir() { return g_repair_dir.get(); }

void set_whisper_folder(std::optional<fs::path> folder) {
  std::lock_guard lock(g_whisper_mutex);
  g_whisper_folder = std::move(folder);
}
std::optional<fs::path> whisper_folder() {
  std::lock_guard lock(g_whisper_mutex);
  return g_whisper_folder;
}

fs::path resource_models_dir() {
  if (auto resources = lib::resources_dir()) return *resources / "agent-voice" / "models";
  return fs::path("voice-assets") / "models";
}

bool builtin_present_in(const fs::path& root) {
  for (const ma::Asset& file : builtin_entry().manifest.files) {
    if (!present_with_size(root / file.path, file.bytes)) return false;
  }
  return true;
}

fs::path builtin_models_root(const fs::path& fallback) {
  if (auto root = recorded_models_root()) {
    auto manifest = resource_manifest();
    if (model_set_verified.load() && manifest && ma::folder_is_complete(*root, *manifest)) return *root;
    return fallback;
  }
  if (auto folder = whisper_folder(); folder && builtin_present_in(*folder)) return *folder;
  return fallback;
}

bool builtin_model_installed() {
  if (builtin_present_in(builtin_models_root(resource_models_dir()))) return true;
  auto repair = whisper_repair_dir();
  return repair && builtin_present_in(*repair);
}

fs::path builtin_model_folder() { return builtin_models_root(resource_models_dir()) / builtin_entry().dir; }

void forget_startup_records() {
  g_app_data.forget();
  g_models_root.forget();
  g_repair_dir.forget();
  {
    std::lock_guard lock(g_manifest_mutex);
    g_resource_manifest.reset();
  }
  {
    std::lock_guard lock(g_folders_mutex);
    g_folders.reset();
  }
  {
    std::lock_guard lock(g_selection_mutex);
    g_selection.reset();
  }
  std::lock_guard lock(g_whisper_mutex);
  g_whisper_folder.reset();
}

void load_at_startup(const StartupInputs& inputs) {
  if (inputs.resources && inputs.data) {
    const fs::path voice = *inputs.resources / "agent-voice";
    std::error_code ec;
    if (fs::exists(voice / "model-assets.json", ec)) {
      record_app_data(*inputs.data);
      auto manifest = ma::read_manifest(voice / "model-assets.json", model_preparation::asset_base_url(voice));
      if (manifest) {
        record_models_root(ma::model_set_dir(*inputs.data, *manifest));
        record_resource_manifest(*manifest);
      } else {
        record_models_root(*inputs.data / "voice-assets" / "models");
      }
    }
  }
  if (inputs.data) {
    if (!app_data()) record_app_data(*inputs.data);
    if (auto root = models_root()) record_whisper_repair_dir(*root);
    const DownloadFolders folders{*inputs.data / "voice-assets" / "dictation", *inputs.data / "dictation-model.json"};
    auto choice = read_choice(folders.choice_file);
    base::log::info(kLog, "dictation: model {}", choice ? *choice : builtin_entry().id);
    {
      std::lock_guard lock(selection_lock());
      set_selection_locked(choice);
    }
    record_download_folders(folders);
  }
}

}  // namespace app_lib::dictation_catalogue
