#pragma once
// Installation of one downloadable dictation model into <downloads root>/<dir>: every file
// downloaded to a temporary file, checked on disk and renamed into place, ".complete" last.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "app_lib/dictation_catalogue/catalogue.hpp"
#include "app_lib/shared/model_assets/files.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::dictation_models::install {

// Bytes downloaded for this model so far, its total, the 1-based file index, the file count.
using ProgressCallback =
    std::function<void(std::uint64_t downloaded, std::uint64_t total, std::uint64_t index, std::uint64_t count)>;

struct InstallOptions {
  base::async::Clock* clock = nullptr;  // folder-lock wait and download limits; null: the real clock
  std::chrono::milliseconds lock_wait = shared::model_assets::kLockWait;
};

// Held while a dictation model's files are put in place or deleted.
std::mutex& model_files_lock();

// Installs the entry's files (an already complete folder downloads nothing). Blocks its thread.
std::expected<void, std::string> download_model(const std::filesystem::path& downloads_root,
                                                const dictation_catalogue::DictationModelEntry& entry,
                                                const ProgressCallback& progress, const InstallOptions& options = {});

}  // namespace app_lib::dictation_models::install
