#pragma once
// The dictation model catalogue: the compiled-in "dictation-models.env" parsed once into its
// entries, the folders where models live, the saved choice and the model selection, and the
// questions the other model operations ask (installed, missing bytes, file stamps, the selected
// and the active model).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/shared/model_assets/manifest.hpp"

namespace app_lib::dictation_catalogue {

namespace fs = std::filesystem;
namespace ma = shared::model_assets;

struct ModelAccuracy {
  std::string code;
  std::uint8_t score = 0;
  bool operator==(const ModelAccuracy&) const = default;
};

struct DictationModelEntry {
  std::string id;
  std::string dir;
  bool streams = false;
  std::optional<std::vector<std::string>> languages;  // none: every language
  std::vector<ModelAccuracy> accuracy;
  ma::Manifest manifest;  // paths relative to the models root ("<dir>/<file>")
  bool builtin = false;
};

// The compiled-in catalogue text.
std::string_view catalogue_text();

// Upper-case ASCII letters, digits kept, every other byte "_": "parakeet-v3" -> "PARAKEET_V3".
std::string key_form(std::string_view text);
// The value of the first "KEY=value" line whose trimmed key equals `key`.
std::optional<std::string> value_in(std::string_view text, std::string_view key);

// Parses a catalogue text with the asset addresses of `base_url`; the first error is the result.
std::expected<std::vector<DictationModelEntry>, std::string> parse_catalogue_text(std::string_view text,
                                                                                  std::string_view base_url);

// The compiled-in catalogue, parsed on first use (a text that does not parse ends the program).
const std::vector<DictationModelEntry>& entries();
const DictationModelEntry* find_entry(std::string_view id);
const DictationModelEntry& builtin_entry();

// The entry's manifest with each path relative to the model's own folder.
ma::Manifest model_manifest(const DictationModelEntry& entry);
// Whether <root>/<dir> is complete for model_manifest (marker and sizes, no hashing).
bool model_installed(const fs::path& root, const DictationModelEntry& entry);
// The pinned bytes of the files under <root>/<dir> that are absent or of another size.
std::uint64_t missing_bytes(const fs::path& root, const DictationModelEntry& entry);

// What a file's metadata says: size, modification and change times, inode.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamps of pinned files (paths relative to `root`); none when one is missing, a folder, a
// link or of another size. Reads metadata only.
std::optional<std::vector<FileStamp>> file_stamps(const fs::path& root, const std::vector<ma::Asset>& files);

// ---- Process-wide folders and state, each recorded at most once (the first value stays) ----

void record_app_data(const fs::path& data);
std::optional<fs::path> app_data();
void record_models_root(const fs::path& root);
std::optional<fs::path> recorded_models_root();
void record_resource_manifest(const ma::Manifest& manifest);
std::optional<ma::Manifest> resource_manifest();

struct DownloadFolders {
  fs::path downloads_root;  // data/voice-assets/dictation
  fs::path choice_file;     // data/dictation-model.json
};
void record_download_folders(const DownloadFolders& folders);
std::optional<DownloadFolders> download_folders();

// The recorded models root, else data/"voice-assets/models"; "no app data directory: <reason>"
// when the data folder is unknown.
std::expected<fs::path, std::string> models_root();

// The model selection (none: the built-in model) and its lock.
std::mutex& selection_lock();
std::optional<std::string> selection();               // takes the lock
void set_selection_locked(std::optional<std::string> id);  // the caller holds the lock

// The saved choice: the catalogue id that "dictation-model.json" names, if any.
std::optional<std::string> read_choice(const fs::path& choice_file);

const DictationModelEntry& selected_model();
struct ActiveModel {
  fs::path folder;
  std::string id;
};
ActiveModel active_model();
bool any_model_ready();

// ---- The built-in model's folders ----

// Flags of the model set's preparation and verification, and the Whisper repair's lock.
extern std::atomic<bool> model_set_preparing;
extern std::atomic<bool> model_set_verified;
std::mutex& whisper_repair_lock();
// The folder a repair puts the built-in model in; set at most once.
void record_whisper_repair_dir(const fs::path& folder);
std::optional<fs::path> whisper_repair_dir();
// The Whisper folder found in use by the asset check (none until one verified).
void set_whisper_folder(std::optional<fs::path> folder);
std::optional<fs::path> whisper_folder();
// The resources' models folder: <resources>/agent-voice/models, or the source tree's
// voice-assets/models in a run without resources.
fs::path resource_models_dir();

// Every pinned file of the built-in model exists under `root` with its size (not a folder, not a
// link). Metadata only.
bool builtin_present_in(const fs::path& root);
// The models root of the built-in model: the model set when it verified this run and is complete,
// else the Whisper folder in use when it still holds the files, else `fallback`.
fs::path builtin_models_root(const fs::path& fallback);
bool builtin_model_installed();
fs::path builtin_model_folder();

// The start-up step: records the folders, the choice and the selection.
struct StartupInputs {
  std::optional<fs::path> resources;  // the application's resources folder
  std::expected<fs::path, std::string> data = std::unexpected(std::string("unknown"));
};
void load_at_startup(const StartupInputs& inputs);
// Tests: forgets what the start-up step and the later records kept, so a test that runs after
// another in the same process starts from nothing.
void forget_startup_records();

}  // namespace app_lib::dictation_catalogue
