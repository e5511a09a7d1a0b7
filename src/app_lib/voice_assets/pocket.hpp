#pragma once
// The reply-voice directories: the compiled-in catalogue, the choice of directories for the
// user's languages and their preparation at install time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.hpp"
#include "app_lib/shared/model_assets/manifest.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::voice_assets::pocket {

// The value of `key` in the catalogue text, or the empty text.
std::string value(std::string_view key);
// The same in another catalogue text (KEY=value lines, "#" comments).
std::string value_in(std::string_view text, std::string_view key);

bool is_directory(std::string_view name);
// The languages a directory speaks: its POCKET_<DIR>_SPEAKS list, else its own name; a name
// that is no directory and has no speaks key speaks nothing.
std::vector<std::string> speaks(std::string_view directory);
// The directories to install for these language tags, in catalogue order; "en" always.
std::vector<std::string> directories_for(const std::vector<std::string>& language_tags);
// "German", "French", ...; "English" for "en" and for any other name.
std::string display_name(std::string_view directory);

// Receives the status and progress reports of an installation.
using ReportSink = std::function<void(const base::json::Value& report)>;

// Installer-time preparation: reads "pocket-voice-assets.json" in `voice_resources` (nothing to do
// without it) and installs each directory the languages need under data/"voice-assets/pocket",
// reusing voice_resources/"pocket"/<dir> and, for "kokoro", each extra folder's
// "onnx-community/Kokoro-82M-v1.0-ONNX". A failing directory is logged and the next one is still
// prepared; the first failure's text is the result. Every report goes to `output`.
std::expected<void, std::string> prepare_for_setup(const std::filesystem::path& voice_resources,
                                                   const std::filesystem::path& data_folder,
                                                   const std::vector<std::string>& language_tags,
                                                   const std::vector<std::filesystem::path>& extra_sources,
                                                   const ReportSink& output, std::string_view base_url,
                                                   base::async::Clock* clock = nullptr);

// The directory named exactly so (case-sensitive), if the catalogue has it.
std::optional<std::string> pocket_directory(std::string_view name);

// ---- The Pocket manifest and root (process-wide, each set once) ----

// Loads voice_resources/"pocket-voice-assets.json" unless a manifest was loaded already: a
// missing file is no manifest; an unreadable one is logged ("pocket voices: manifest is
// unreadable: ...") and is no manifest either. The first call decides for the process.
void load_pocket_manifest(const std::filesystem::path& voice_resources);
// A copy of the manifest (loaded from the installed resources on first use).
std::optional<shared::model_assets::Manifest> pocket_manifest();
// The asset base the manifest's addresses were checked against.
std::string pocket_asset_base();

// Sets the root once: data/"voice-assets/pocket" with a manifest (none when the data folder is
// unknown), the source tree's "voice-assets/pocket" without one. Logs "pocket voices: load from".
void setup_pocket_root(const std::expected<std::filesystem::path, std::string>& data_folder);
std::optional<std::filesystem::path> pocket_root();
// "--pocket-root" and the root, or nothing while there is none.
std::vector<std::string> root_arguments();

struct PocketVoiceStatus {
  bool ready = false;
  std::uint64_t missing_bytes = 0;
  bool operator==(const PocketVoiceStatus&) const = default;
};
// The status of one directory, from the disk (no lock, no hashing).
PocketVoiceStatus language_status(std::string_view directory);
// {"ready":..,"missing_bytes":..}
std::string status_json(const PocketVoiceStatus& status);

// voice_resources/"pocket"/<dir>, and for "kokoro" each model folder's
// "onnx-community/Kokoro-82M-v1.0-ONNX"; only those that are directories (links followed).
std::vector<std::filesystem::path> pocket_source_folders(const std::filesystem::path& voice_resources,
                                                         std::string_view directory,
                                                         const std::vector<std::filesystem::path>& model_folders);

// The reply voices the web UI wants kept (not persisted).
void set_wanted_pocket_languages(std::vector<std::string> wanted);
std::vector<std::string> wanted_pocket_languages();

// Deletes each removable directory ("kokoro") that neither the languages nor the wanted list need.
void remove_unneeded_voices(const std::vector<std::string>& languages, const std::filesystem::path& root);
// Moves root/<name> to root/<name>.removing and deletes it; failures are logged.
void remove_voice_dir(const std::filesystem::path& root, std::string_view name);

// Installs "en" from the resources' copy before the reply-voice helper starts, when the manifest
// and the root are known and it is not ready. Progress is only recorded.
std::expected<void, std::string> ensure_english(base::async::Clock* clock = nullptr);

// The payload of "pocket-voice-progress" for a progress report, none for any other report:
// {"language","downloaded_bytes","total_bytes","file_index","file_count"}.
std::optional<base::json::Ordered> progress_payload(std::string_view directory, const base::json::Value& report);

// The status and ensure commands' bodies. Unknown directory: "no Pocket voice for <name>".
std::expected<PocketVoiceStatus, std::string> voice_status(std::string_view name);
// Installs the directory when the manifest, root and resources are known and it is not ready;
// every report goes to `output` (the event sink).
std::expected<PocketVoiceStatus, std::string> ensure_voice(std::string_view name, const ReportSink& output,
                                                           base::async::Clock* clock = nullptr);

}  // namespace app_lib::voice_assets::pocket
