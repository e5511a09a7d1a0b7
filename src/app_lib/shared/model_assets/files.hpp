#pragma once
// Model folders on disk: safe paths, the ".complete" and ".model-lock" markers, the checks of
// files against their pins, reuse of files already on the computer, the model configuration and
// the folders that may hold earlier copies. Every operation blocks its thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/shared/model_assets/manifest.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::shared::model_assets {

namespace fs = std::filesystem;

inline constexpr std::string_view kCompleteMarker = ".complete";
inline constexpr std::string_view kLockFile = ".model-lock";
inline constexpr std::size_t kCopyChunkBytes = 65'536;
inline constexpr std::size_t kMaxCachedModelSets = 128;

// Joins a "/"-separated relative path to `base`. Refuses a leading "/", a part "." or "..", and
// ":" or "\" anywhere ("The model path is not a safe relative path"); empty parts are skipped.
// The base and every prefix of the result are examined without following links: a link gives
// "A model path is a symbolic link", a missing entry is fine, any other failure its system text.
std::expected<fs::path, std::string> safe_model_path(const fs::path& base, std::string_view relative);
inline std::expected<fs::path, std::string> safe_join(const fs::path& base, std::string_view relative) {
  return safe_model_path(base, relative);
}

// Quick test: ".complete" equals the fingerprint byte for byte and every file exists with its
// pinned size (not a folder, not a link). Hashes nothing.
bool folder_is_complete(const fs::path& folder, const Manifest& manifest);
inline bool is_complete(const fs::path& folder, const Manifest& manifest) {
  return folder_is_complete(folder, manifest);
}

// Full test of one file: safe path, a regular file of exactly its size whose SHA-256 matches.
bool file_matches(const fs::path& folder, const Asset& asset);
inline bool file_is_valid(const fs::path& folder, const Asset& asset) { return file_matches(folder, asset); }

// The files of the manifest, in order, that fail the full test.
std::vector<Asset> invalid_files(const fs::path& folder, const Manifest& manifest);

// A temporary file beside its destination: ".model-<pid>-<counter>.partial", created
// exclusively for reading and writing and removed on destruction unless committed.
class TempFile {
 public:
  static std::expected<TempFile, std::string> create(const fs::path& folder);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Writes all of `bytes`; a write that takes nothing counts as a failure.
  std::expected<void, std::string> write_all(std::string_view bytes);
  std::expected<std::uint64_t, std::string> size() const;
  // SHA-256 of the whole file, read again from its start.
  std::expected<std::string, std::string> rehash();
  std::expected<void, std::string> sync();
  // Closes the file and renames it over `destination`; the file is in place from here on.
  std::expected<void, std::string> commit(const fs::path& destination);

 private:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  fs::path path_;
};

// An exclusive lock on a folder's ".model-lock", held until destruction.
class PreparationLock {
 public:
  PreparationLock(PreparationLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PreparationLock& operator=(PreparationLock&&) = delete;
  ~PreparationLock();

 private:
  friend std::expected<PreparationLock, std::string> lock_preparation(const fs::path&, std::chrono::milliseconds,
                                                                      base::async::Clock*);
  explicit PreparationLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr std::chrono::milliseconds kLockWait{30'000};
// Creates the folder, opens ".model-lock" and takes an exclusive lock, trying every 50 ms until
// `wait` has passed on `clock` (null: the real clock). Failure: "Another model preparation is
// still running: lock acquisition failed because the operation would block" (held elsewhere) or
// "... due to I/O error".
std::expected<PreparationLock, std::string> lock_preparation(const fs::path& folder,
                                                             std::chrono::milliseconds wait = kLockWait,
                                                             base::async::Clock* clock = nullptr);

// Writes the fingerprint to ".complete" through a temporary file and a rename.
std::expected<void, std::string> write_complete_marker(const fs::path& folder, const Manifest& manifest);
inline std::expected<void, std::string> mark_folder_complete(const fs::path& folder, const Manifest& manifest) {
  return write_complete_marker(folder, manifest);
}
// Removes ".complete"; a missing marker is fine.
std::expected<void, std::string> remove_complete_marker(const fs::path& folder);

// Copies, from the first source folder where it passes the full test, every pinned file that the
// folder lacks. Copies are checked while streaming and again on disk before the rename.
std::expected<void, std::string> copy_from_sources(const fs::path& folder, const Manifest& manifest,
                                                   const std::vector<fs::path>& sources,
                                                   std::string_view base_url);

// Whether every file of the configuration folder (".onnx" weights aside) is in the model folder
// with the same content.
std::expected<bool, std::string> configuration_matches(const fs::path& configuration, const fs::path& folder);
// Copies every configuration file (".onnx" weights aside) into the model folder.
std::expected<void, std::string> copy_configuration(const fs::path& configuration, const fs::path& folder);

// Checks the folder in full; when it is not complete, repairs it from the sources and the
// configuration. Answers whether it is complete. The caller holds the folder's lock.
std::expected<bool, std::string> install_or_verify(const fs::path& folder, const Manifest& manifest,
                                                   const fs::path& configuration,
                                                   const std::vector<fs::path>& sources, std::string_view base_url);

// Validates the manifest, takes the folder's lock and runs install_or_verify. Downloads nothing.
std::expected<bool, std::string> prepare_model_set(const Manifest& manifest, const fs::path& folder,
                                                   const fs::path& configuration,
                                                   const std::vector<fs::path>& sources, std::string_view base_url);

// data/"voice-assets/model-sets"/<fingerprint>/"models".
fs::path model_set_dir(const fs::path& data_folder, const Manifest& manifest);

// data/"voice-assets/models", then <set>/"models" for every cached model set (a directory named
// by 64 hexadecimal digits, either case) in listing order. A 129th entry fails with "Too many
// cached model versions".
std::expected<std::vector<fs::path>, std::string> list_model_folders(const fs::path& data_folder);
inline std::expected<std::vector<fs::path>, std::string> prune_model_versions(const fs::path& data_folder) {
  return list_model_folders(data_folder);
}

// The folders that may already hold pinned files, in the order they are tried: the previous
// model folder (when given), voice resources/"models", data/"voice-assets/whisper", then
// list_model_folders.
std::expected<std::vector<fs::path>, std::string> model_source_folders(const fs::path& voice_resources,
                                                                       const fs::path& data_folder,
                                                                       const std::optional<fs::path>& previous);
inline std::expected<std::vector<fs::path>, std::string> whisper_dirs(const fs::path& voice_resources,
                                                                      const fs::path& data_folder,
                                                                      const std::optional<fs::path>& previous) {
  return model_source_folders(voice_resources, data_folder, previous);
}

struct ModelSet {
  Manifest manifest;
  fs::path folder;
};
// Reads and checks voice resources/"model-assets.json" and answers it with its model-set folder.
std::expected<ModelSet, std::string> load_model_set_manifest(const fs::path& voice_resources,
                                                             const fs::path& data_folder, std::string_view base_url);

}  // namespace app_lib::shared::model_assets

namespace app_lib::shared::model_assets {

// Reads the next piece of a body into `buffer` (at most `capacity` bytes); 0 at the end.
using ChunkReader = std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t capacity)>;

// The checked copy loop of every copy and download: chunks of up to 65,536 bytes, counted
// ("Model download exceeded its pinned size" as soon as the count passes the pin, before the
// chunk is written), hashed and written. At the end the count and the digest must match the pin
// ("A model file failed its checksum or size check").
std::expected<void, std::string> stream_pinned_file(const ChunkReader& read, TempFile& temp, const Asset& asset);

// Checks the written file again from disk ("A model file did not arrive completely", "A model
// file failed its checksum check"), flushes it and renames it over `destination`.
std::expected<void, std::string> install_checked_file(TempFile& temp, const Asset& asset, const fs::path& destination);

// The destination of a pinned file with its parent folder created, and a temporary file beside it.
struct PinnedTarget {
  fs::path destination;
  TempFile temp;
};
std::expected<PinnedTarget, std::string> open_pinned_target(const fs::path& folder, const Asset& asset);

}  // namespace app_lib::shared::model_assets
