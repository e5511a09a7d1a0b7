#include "app_lib/hotkeys_windows/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace app_lib::hotkeys_windows_worker {

namespace {

std::mutex& folder_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::filesystem::path>& folder_override() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

bool private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The folder opened without following a link, when it is a private folder of this user.
int open_private_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !private_folder(st)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::filesystem::path diag_folder() {
  {
    std::lock_guard lock(folder_mutex());
    if (folder_override()) return *folder_override();
  }
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / fmt::format("korvel-diag-{}", ::geteuid());
}

void set_diag_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(folder_mutex());
  folder_override() = std::move(folder);
}

bool diag_enabled_in(const std::filesystem::path& folder) {
  const int fd = open_private_folder(folder);
  if (fd < 0) return false;
  struct stat st{};
  const bool marked = ::fstatat(fd, std::string(kDiagMarker).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(fd);
  return marked;
}

void diag_log_in(const std::filesystem::path& folder, std::string_view line, std::size_t cap) {
  const int dir = open_private_folder(folder);
  if (dir < 0) return;
  const int fd = ::openat(dir, std::string(kDiagLog).c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  ::close(dir);
  if (fd < 0) return;
  struct stat st{};
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string record = fmt::format("{} pid={} {}\n", wall > 0 ? wall : 0, ::getpid(), line);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      static_cast<std::size_t>(st.st_size) + record.size() <= cap) {
    // One write per record, so records of several threads never interleave.
    (void)!::write(fd, record.data(), record.size());
  }
  ::close(fd);
}

bool diag_enabled() { return diag_enabled_in(diag_folder()); }

void diag_log(std::string_view line) { diag_log_in(diag_folder(), line); }

}  // namespace app_lib::hotkeys_windows_worker
