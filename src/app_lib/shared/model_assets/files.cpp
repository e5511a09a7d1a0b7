#include "app_lib/shared/model_assets/files.hpp"

#include <array>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/fs/file.hpp"
#include "app_lib/shared/model_assets/digest.hpp"

namespace app_lib::shared::model_assets {

namespace {

std::string errno_text(int error) { return base::fs::system_error_text(error); }

constexpr std::string_view kUnsafePath = "The model path is not a safe relative path";
constexpr std::string_view kLinkOnPath = "A model path is a symbolic link";
constexpr std::string_view kConfigLink = "Model configuration contains a symbolic link";
constexpr std::string_view kNoParent = "Model has no parent folder";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Examines one entry without following links.
std::expected<void, std::string> check_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return fail(kLinkOnPath);
  return {};
}

bool has_onnx_extension(const fs::path& name) { return name.extension() == ".onnx"; }

// SHA-256 of an open descriptor from its current position to the end.
std::expected<std::string, std::string> hash_fd(int fd) {
  Sha256 digest;
  std::array<char, kCopyChunkBytes> buffer;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
    count_hashed_file_bytes(static_cast<std::uint64_t>(n));
  }
  return digest.hex();
}

std::expected<std::string, std::string> hash_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto digest = hash_fd(fd);
  ::close(fd);
  return digest;
}

std::expected<void, std::string> create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Copies a whole file through a temporary file beside `destination`.
std::expected<void, std::string> copy_whole_file(const fs::path& source, const fs::path& destination) {
  if (!destination.has_parent_path()) return fail(kNoParent);
  if (auto made = create_folders(destination.parent_path()); !made) return made;
  auto temp = TempFile::create(destination.parent_path());
  if (!temp) return std::unexpected(temp.error());
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno_text(errno));
  std::array<char, kCopyChunkBytes> buffer;
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(in);
      return std::unexpected(errno_text(error));
    }
    if (n == 0) break;
    if (auto written = temp->write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
      ::close(in);
      return written;
    }
  }
  ::close(in);
  if (auto synced = temp->sync(); !synced) return synced;
  return temp->commit(destination);
}

bool is_hex_name(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::atomic<std::uint64_t> g_temp_counter{0};

constexpr std::chrono::milliseconds kLockPoll{50};

}  // namespace

std::expected<fs::path, std::string> safe_model_path(const fs::path& base, std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return fail(kUnsafePath);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (part == "." || part == ".." || part.find(':') != std::string_view::npos ||
        part.find('\\') != std::string_view::npos) {
      return fail(kUnsafePath);
    }
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  if (auto checked = check_entry(base); !checked) return std::unexpected(checked.error());
  fs::path joined = base;
  for (std::string_view part : parts) {
    joined /= fs::path(std::string(part));
    if (auto checked = check_entry(joined); !checked) return std::unexpected(checked.error());
  }
  return joined;
}

bool folder_is_complete(const fs::path& folder, const Manifest& manifest) {
  auto marker = safe_model_path(folder, kCompleteMarker);
  if (!marker) return false;
  auto text = base::fs::read_file(*marker, 64);
  if (!text || *text != manifest_fingerprint(manifest)) return false;
  for (const Asset& file : manifest.files) {
    auto path = safe_model_path(folder, file.path);
    if (!path) return false;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    struct stat lst {};
    if (::lstat(path->c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != file.bytes) return false;
  }
  return true;
}

bool file_matches(const fs::path& folder, const Asset& asset) {
  auto path = safe_model_path(folder, asset.path);
  if (!path) return false;
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != asset.bytes) return false;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  auto digest = hash_fd(fd);
  ::close(fd);
  return digest && *digest == asset.sha256;
}

std::vector<Asset> invalid_files(const fs::path& folder, const Manifest& manifest) {
  std::vector<Asset> out;
  for (const Asset& file : manifest.files) {
    if (!file_matches(folder, file)) out.push_back(file);
  }
  return out;
}

// ---- Temporary files ----

std::expected<TempFile, std::string> TempFile::create(const fs::path& folder) {
  std::string name = ".model-" + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1)) +
                     ".partial";
  fs::path path = folder / name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return TempFile(fd, std::move(path));
}

TempFile::TempFile(TempFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> TempFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::uint64_t, std::string> TempFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(errno_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::string, std::string> TempFile::rehash() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(errno_text(errno));
  return hash_fd(fd_);
}

std::expected<void, std::string> TempFile::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> TempFile::commit(const fs::path& destination) {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  if (::rename(path_.c_str(), destination.c_str()) != 0) return std::unexpected(errno_text(errno));
  path_.clear();
  return {};
}

// ---- The folder lock ----

PreparationLock::~PreparationLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

std::expected<PreparationLock, std::string> lock_preparation(const fs::path& folder, std::chrono::milliseconds wait,
                                                             base::async::Clock* clock) {
  if (auto made = create_folders(folder); !made) return std::unexpected(made.error());
  auto lock_path = safe_model_path(folder, kLockFile);
  if (!lock_path) return std::unexpected(lock_path.error());
  int fd = ::open(lock_path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  base::async::Clock& time = clock != nullptr ? *clock : base::async::real_clock();
  const auto deadline = time.now() + wait;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return PreparationLock(fd);
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK && time.now() < deadline) {
      if (clock == nullptr) {
        std::this_thread::sleep_for(kLockPoll);
      } else {
        base::async::default_runtime().block_on(clock->sleep_for(kLockPoll));
      }
      continue;
    }
    ::close(fd);
    return std::unexpected(std::string("Another model preparation is still running: ") +
                           (error == EWOULDBLOCK ? "lock acquisition failed because the operation would block"
                                                 : "lock acquisition failed due to I/O error"));
  }
}

// ---- Markers ----

std::expected<void, std::string> write_complete_marker(const fs::path& folder, const Manifest& manifest) {
  auto marker = safe_model_path(folder, kCompleteMarker);
  if (!marker) return std::unexpected(marker.error());
  if (!marker->has_parent_path()) return fail(kNoParent);
  if (auto made = create_folders(marker->parent_path()); !made) return made;
  auto temp = TempFile::create(marker->parent_path());
  if (!temp) return std::unexpected(temp.error());
  if (auto written = temp->write_all(manifest_fingerprint(manifest)); !written) return written;
  if (auto synced = temp->sync(); !synced) return synced;
  return temp->commit(*marker);
}

std::expected<void, std::string> remove_complete_marker(const fs::path& folder) {
  auto marker = safe_model_path(folder, kCompleteMarker);
  if (!marker) return std::unexpected(marker.error());
  if (::unlink(marker->c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  return {};
}

// ---- Checked streaming ----

std::expected<void, std::string> stream_pinned_file(const ChunkReader& read, TempFile& temp, const Asset& asset) {
  std::vector<char> buffer(kCopyChunkBytes);
  Sha256 digest;
  std::uint64_t count = 0;
  while (true) {
    auto n = read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    count += *n;
    if (count > asset.bytes) return fail("Model download exceeded its pinned size");
    digest.update(buffer.data(), *n);
    count_hashed_file_bytes(*n);
    if (auto written = temp.write_all(std::string_view(buffer.data(), *n)); !written) return written;
  }
  if (count != asset.bytes || digest.hex() != asset.sha256) {
    return fail("A model file failed its checksum or size check");
  }
  return {};
}

std::expected<void, std::string> install_checked_file(TempFile& temp, const Asset& asset,
                                                      const fs::path& destination) {
  auto size = temp.size();
  if (!size) return std::unexpected(size.error());
  if (*size != asset.bytes) return fail("A model file did not arrive completely");
  auto digest = temp.rehash();
  if (!digest) return std::unexpected(digest.error());
  if (*digest != asset.sha256) return fail("A model file failed its checksum check");
  if (auto synced = temp.sync(); !synced) return synced;
  return temp.commit(destination);
}

std::expected<PinnedTarget, std::string> open_pinned_target(const fs::path& folder, const Asset& asset) {
  auto destination = safe_model_path(folder, asset.path);
  if (!destination) return std::unexpected(destination.error());
  if (!destination->has_parent_path()) return fail(kNoParent);
  if (auto made = create_folders(destination->parent_path()); !made) return std::unexpected(made.error());
  auto temp = TempFile::create(destination->parent_path());
  if (!temp) return std::unexpected(temp.error());
  return PinnedTarget{std::move(*destination), std::move(*temp)};
}

// ---- Reuse of local copies ----

std::expected<void, std::string> copy_from_sources(const fs::path& folder, const Manifest& manifest,
                                                   const std::vector<fs::path>& sources,
                                                   std::string_view base_url) {
  if (auto valid = validate_manifest(manifest, base_url); !valid) return valid;
  for (const Asset& file : manifest.files) {
    if (file_matches(folder, file)) continue;
    const fs::path* found = nullptr;
    for (const fs::path& source : sources) {
      if (file_matches(source, file)) {
        found = &source;
        break;
      }
    }
    if (found == nullptr) continue;
    auto source_path = safe_model_path(*found, file.path);
    if (!source_path) return std::unexpected(source_path.error());
    auto target = open_pinned_target(folder, file);
    if (!target) return std::unexpected(target.error());
    int in = ::open(source_path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return std::unexpected(errno_text(errno));
    ChunkReader reader = [in](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
      while (true) {
        ssize_t n = ::read(in, buffer, capacity);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno_text(errno));
      }
    };
    auto streamed = stream_pinned_file(reader, target->temp, file);
    ::close(in);
    if (!streamed) return streamed;
    if (auto installed = install_checked_file(target->temp, file, target->destination); !installed) return installed;
  }
  return {};
}

// ---- Model configuration ----

std::expected<bool, std::string> configuration_matches(const fs::path& configuration, const fs::path& folder) {
  if (auto checked = safe_model_path(configuration, ""); !checked) return std::unexpected(checked.error());
  std::error_code ec;
  fs::directory_iterator it(configuration, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::directory_entry& entry = *it;
    auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    if (fs::is_symlink(status)) return fail(kConfigLink);
    const std::string name = entry.path().filename().string();
    auto counterpart = safe_model_path(folder, name);
    if (!counterpart) return std::unexpected(counterpart.error());
    if (fs::is_directory(status)) {
      std::error_code dir_ec;
      if (!fs::is_directory(*counterpart, dir_ec)) return false;
      auto inner = configuration_matches(entry.path(), *counterpart);
      if (!inner || !*inner) return inner;
      continue;
    }
    if (has_onnx_extension(entry.path())) continue;
    auto expected_digest = hash_file(entry.path());
    if (!expected_digest) return std::unexpected(expected_digest.error());
    int fd = ::open(counterpart->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    auto actual = hash_fd(fd);
    ::close(fd);
    if (!actual) return std::unexpected(actual.error());
    if (*actual != *expected_digest) return false;
  }
  if (ec) return std::unexpected(ec.message());
  return true;
}

std::expected<void, std::string> copy_configuration(const fs::path& configuration, const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(configuration, ec) || ec) return fail("The signed app is missing model configuration");
  if (auto checked = safe_model_path(configuration, ""); !checked) return std::unexpected(checked.error());
  if (auto made = create_folders(folder); !made) return made;
  fs::directory_iterator it(configuration, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::directory_entry& entry = *it;
    auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    if (fs::is_symlink(status)) return fail(kConfigLink);
    auto destination = safe_model_path(folder, entry.path().filename().string());
    if (!destination) return std::unexpected(destination.error());
    if (fs::is_directory(status)) {
      if (auto inner = copy_configuration(entry.path(), *destination); !inner) return inner;
      continue;
    }
    if (has_onnx_extension(entry.path())) continue;
    if (auto copied = copy_whole_file(entry.path(), *destination); !copied) return copied;
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

// ---- Preparing a folder ----

std::expected<bool, std::string> install_or_verify(const fs::path& folder, const Manifest& manifest,
                                                   const fs::path& configuration,
                                                   const std::vector<fs::path>& sources, std::string_view base_url) {
  if (folder_is_complete(folder, manifest) && invalid_files(folder, manifest).empty()) {
    auto matches = configuration_matches(configuration, folder);
    if (!matches) return std::unexpected(matches.error());
    if (*matches) return true;
  }
  if (auto removed = remove_complete_marker(folder); !removed) return std::unexpected(removed.error());
  if (auto copied = copy_from_sources(folder, manifest, sources, base_url); !copied) {
    return std::unexpected(copied.error());
  }
  if (auto copied = copy_configuration(configuration, folder); !copied) return std::unexpected(copied.error());
  if (!invalid_files(folder, manifest).empty()) return false;
  if (auto marked = write_complete_marker(folder, manifest); !marked) return std::unexpected(marked.error());
  return true;
}

std::expected<bool, std::string> prepare_model_set(const Manifest& manifest, const fs::path& folder,
                                                   const fs::path& configuration,
                                                   const std::vector<fs::path>& sources, std::string_view base_url) {
  if (auto valid = validate_manifest(manifest, base_url); !valid) return std::unexpected(valid.error());
  auto lock = lock_preparation(folder);
  if (!lock) return std::unexpected(lock.error());
  return install_or_verify(folder, manifest, configuration, sources, base_url);
}

// ---- Folders ----

fs::path model_set_dir(const fs::path& data_folder, const Manifest& manifest) {
  return data_folder / "voice-assets" / "model-sets" / manifest_fingerprint(manifest) / "models";
}

std::expected<std::vector<fs::path>, std::string> list_model_folders(const fs::path& data_folder) {
  std::vector<fs::path> out{data_folder / "voice-assets" / "models"};
  const fs::path sets = data_folder / "voice-assets" / "model-sets";
  if (auto checked = safe_model_path(sets, ""); !checked) return std::unexpected(checked.error());
  std::error_code ec;
  fs::directory_iterator it(sets, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(ec.message());
  }
  std::size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    if (++count > kMaxCachedModelSets) return fail("Too many cached model versions");
    const fs::directory_entry& entry = *it;
    auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    const std::string name = entry.path().filename().string();
    if (!is_hex_name(name) || !fs::is_directory(status)) continue;
    out.push_back(entry.path() / "models");
  }
  if (ec) return std::unexpected(ec.message());
  return out;
}

std::expected<std::vector<fs::path>, std::string> model_source_folders(const fs::path& voice_resources,
                                                                       const fs::path& data_folder,
                                                                       const std::optional<fs::path>& previous) {
  std::vector<fs::path> out;
  if (previous) out.push_back(*previous);
  out.push_back(voice_resources / "models");
  out.push_back(data_folder / "voice-assets" / "whisper");
  auto listed = list_model_folders(data_folder);
  if (!listed) return std::unexpected(listed.error());
  out.insert(out.end(), listed->begin(), listed->end());
  return out;
}

std::expected<ModelSet, std::string> load_model_set_manifest(const fs::path& voice_resources,
                                                             const fs::path& data_folder, std::string_view base_url) {
  auto manifest = read_manifest(voice_resources / "model-assets.json", base_url);
  if (!manifest) return std::unexpected(manifest.error());
  auto folder = safe_model_path(data_folder / "voice-assets" / "model-sets", manifest_fingerprint(*manifest) + "/models");
  if (!folder) return std::unexpected(folder.error());
  return ModelSet{std::move(*manifest), std::move(*folder)};
}

}  // namespace app_lib::shared::model_assets
