#pragma once
// The built-in Whisper model: where an intact copy lies (stamps first, hashing only when they
// changed), its repair into the Whisper repair folder with "whisper-assets-progress" events, the
// model-set repair that fills the installed model set by download, and the road that makes any
// catalogue model available. Every operation blocks its thread; the caller keeps it off the
// asynchronous runtime's own threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/dictation_catalogue/catalogue.hpp"
#include "app_lib/shared/model_assets/manifest.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::dictation_models {

namespace fs = std::filesystem;
namespace ma = shared::model_assets;

inline constexpr std::string_view kWhisperProgressEvent = "whisper-assets-progress";

struct WhisperStatus {
  std::uint64_t missing_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool ready = false;
  bool operator==(const WhisperStatus&) const = default;
};

// What a repair takes from its surroundings.
struct RepairContext {
  // Events to every window; a failure is ignored. None: events are dropped.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  base::async::Clock* clock = nullptr;  // progress throttle and time-outs; null: the real clock
  // Until the response head has arrived, and the longest wait for each piece of the body.
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds idle_timeout{60'000};
  // The installed resources' models folder whose small files are staged; none: nothing staged.
  std::optional<fs::path> staging_source;
};

// {"downloaded_bytes","total_bytes","file_index","file_count"} in that order.
nlohmann::ordered_json progress_payload(std::uint64_t downloaded, std::uint64_t total, std::uint64_t index,
                                        std::uint64_t count);

// The verification record: the last folder that passed the full test and its stamps.
struct VerificationRecord {
  std::optional<fs::path> folder;
  std::vector<dictation_catalogue::FileStamp> stamps;
};
std::mutex& verification_lock();
VerificationRecord& verification_record();  // the caller holds verification_lock()

// Full test of `folder` for `files` (every file present with its size and digest, unchanged while
// tested); on success the record holds the folder and its stamps. The caller holds the lock.
bool verify_and_remember(VerificationRecord& record, const fs::path& folder, const std::vector<ma::Asset>& files);

// The status of `files` among `candidates` (tried in order when the record's folder changed),
// missing bytes counted in `repair_folder`. Sets the Whisper folder in use.
WhisperStatus whisper_status_of(const std::vector<ma::Asset>& files, const std::vector<fs::path>& candidates,
                                const std::optional<fs::path>& repair_folder);
// The built-in model's status: from the model set when a models root was recorded, else from the
// resources' models folder, the Whisper repair folder and data/"voice-assets/whisper".
std::expected<WhisperStatus, std::string> whisper_status();

// Downloads one pinned file into `folder` through "<name>.partial": no redirects, the two time-outs,
// at most its pinned bytes, the digest while it arrives. `downloaded` counts across the repair.
struct FileProgress {
  std::uint64_t& downloaded;
  std::uint64_t total;
  std::uint64_t index;
  std::uint64_t count;
};
std::expected<void, std::string> fetch_asset_with_progress(const fs::path& folder, const ma::Asset& asset,
                                                           FileProgress progress, const RepairContext& context);

// Copies the small files (not ".onnx", not already there) of each asset's folder from `source`.
std::expected<void, std::string> stage_installed_files(const std::vector<ma::Asset>& files, const fs::path& source,
                                                       const fs::path& target);

// Repairs `files` in `folder`: stage, download what fails the full test, verify, ".complete".
// The caller holds the repair lock.
std::expected<void, std::string> repair_whisper_into(const fs::path& folder, const std::vector<ma::Asset>& files,
                                                     const RepairContext& context);

// The lock of every model-set preparation of this process.
std::mutex& model_preparation_lock();

// Fills the model set of the installed voice resources from local copies, then by download
// (progress as one file). Sets the preparing flag while it runs and records the outcome.
std::expected<void, std::string> run_model_set_repair(const fs::path& voice_resources, const fs::path& data_folder,
                                                      const RepairContext& context);

// Makes the built-in model verified: mode A (a models root was recorded) repairs the model set
// under the model-preparation lock and checks the status; mode B checks and repairs the Whisper
// repair folder under the repair lock.
struct WhisperFolders {
  std::optional<fs::path> voice_resources;  // <resources>/agent-voice
  std::optional<fs::path> data_folder;
};
std::expected<void, std::string> verify_whisper_assets(const WhisperFolders& folders, const RepairContext& context);
// The installed application's folders: <resources>/agent-voice and the recorded data folder.
WhisperFolders installed_whisper_folders();

// The built-in model verified, or any other model installed; then the worker switched and the
// model list answered.
std::expected<nlohmann::ordered_json, std::string> make_model_available(
    const dictation_catalogue::DictationModelEntry& entry, const WhisperFolders& folders,
    const RepairContext& context);

// The prepare step: the saved choice, when not installed, made available; logs, never fails.
void prepare_selected_model(const WhisperFolders& folders, const RepairContext& context);

// The end of a launch's or an update's model preparation: when the default dictation engine is
// the on-device one, the prepare step over the installed folders (staging from their models).
void prepare_after_model_set(RepairContext context);

}  // namespace app_lib::dictation_models
