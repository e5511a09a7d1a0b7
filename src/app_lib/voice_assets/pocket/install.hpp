#pragma once
// Installation of one reply-voice directory: check, lock, reuse local copies, download what is
// missing, mark complete and remove files the manifest no longer lists.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.hpp"
#include "app_lib/shared/model_assets/manifest.hpp"
#include "app_lib/voice_assets/pocket.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::voice_assets::pocket::install {

// The files of one directory: the manifest's files under "<directory>/", that prefix cut, their
// sizes summed. Error: "Pocket voice <directory>: <rule's text>".
std::expected<shared::model_assets::Manifest, std::string> language_manifest(
    const shared::model_assets::Manifest& manifest, std::string_view directory, std::string_view base_url);

struct PocketInstallState {
  enum class State : std::uint8_t { Waiting = 0, Downloading = 1, Failed = 2 };
  State state = State::Waiting;
  std::uint8_t percent = 0;
  bool operator==(const PocketInstallState&) const = default;
};
// A copy of the process-wide table of installation states, by directory.
std::map<std::string, PocketInstallState> install_states();
void record_install_progress(std::string_view directory, const base::json::Value& report);
void record_install_outcome(std::string_view directory, bool success);

// Held while one directory is installed, while unneeded voices are removed and while older
// model sets are pruned.
std::mutex& install_lock();

struct InstallOptions {
  std::string base_url{shared::model_assets::kDefaultAssetBaseUrl};
  base::async::Clock* clock = nullptr;  // the progress throttle's clock; null: the real clock
};

// Installs `directory` below `root`. Reports (the status report before the first download, then
// the progress reports with "file_index" and "file_count") are recorded in the state table and
// handed to `output`.
std::expected<void, std::string> install_language(const shared::model_assets::Manifest& manifest,
                                                  const std::filesystem::path& root, std::string_view directory,
                                                  const std::vector<std::filesystem::path>& sources,
                                                  const ReportSink& output, const InstallOptions& options = {});

// Deletes the files of folder/"voices" the language manifest does not list, and the retired
// "flow_lm_main_int8.onnx" unless listed. Failures are logged.
void remove_unlisted(const std::filesystem::path& folder, const shared::model_assets::Manifest& language);

}  // namespace app_lib::voice_assets::pocket::install
