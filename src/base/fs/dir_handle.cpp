#include "base/fs/dir_handle.hpp"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/file.hpp"

namespace base::fs {

namespace {

EntryInfo dir_handle_entry_info(const struct stat& st) {
  EntryInfo info;
  if (S_ISREG(st.st_mode)) info.type = EntryInfo::Type::regular;
  else if (S_ISDIR(st.st_mode)) info.type = EntryInfo::Type::directory;
  else if (S_ISLNK(st.st_mode)) info.type = EntryInfo::Type::symlink;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::reset() noexcept {
  if (fd_ < 0) return 0;
  const int result = ::close(fd_);
  fd_ = -1;
  return result == 0 ? 0 : errno;
}

std::expected<DirHandle, int> DirHandle::open(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return DirHandle(UniqueFd(fd));
}

std::expected<EntryInfo, int> DirHandle::entry_info(const std::string& name) const {
  struct stat st{};
  if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return dir_handle_entry_info(st);
}

EntryRead DirHandle::read_entry(const std::string& name, std::size_t max_bytes) const {
  EntryRead out;
  // O_NONBLOCK: a FIFO planted under the name must not hang the reader.
  UniqueFd file(::openat(fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    const int err = errno;
    if (err == ENOENT) out.kind = EntryRead::Kind::not_found;
    else if (err == ELOOP) out.kind = EntryRead::Kind::not_regular;
    else out.kind = EntryRead::Kind::io;
    out.error = err;
    return out;
  }
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) {
    out.kind = EntryRead::Kind::io;
    out.error = errno;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.kind = EntryRead::Kind::not_regular;
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    out.kind = EntryRead::Kind::too_large;
    return out;
  }
  const std::size_t limit = max_bytes + 1;
  char chunk[65536];
  while (out.bytes.size() < limit) {
    const std::size_t want = std::min(sizeof chunk, limit - out.bytes.size());
    const ssize_t n = ::read(file.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.kind = EntryRead::Kind::io;
      out.error = errno;
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    out.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (out.bytes.size() > max_bytes) {
    out.kind = EntryRead::Kind::too_large;
    out.bytes.clear();
  }
  return out;
}

std::expected<UniqueFd, int> DirHandle::create_new_file(const std::string& name) const {
  const int file = ::openat(fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) return std::unexpected(errno);
  return UniqueFd(file);
}

std::expected<void, int> DirHandle::rename(const std::string& from, const std::string& to) const {
  return rename_into(from, *this, to);
}

std::expected<void, int> DirHandle::rename_into(const std::string& from, const DirHandle& target,
                                                const std::string& to) const {
  if (::renameat(fd(), from.c_str(), target.fd(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> DirHandle::remove_file(const std::string& name) const {
  if (::unlinkat(fd(), name.c_str(), 0) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> DirHandle::remove_dir(const std::string& name) const {
  if (::unlinkat(fd(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> DirHandle::sync() const {
  if (::fsync(fd()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<std::vector<std::string>, int> DirHandle::list() const {
  // The listing gets its own descriptor: closedir closes it, and the handle's stays usable.
  const int copy = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(err);
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

std::expected<DirHandle, int> DirHandle::open_subdir(const std::string& name, bool create) const {
  if (create && ::mkdirat(fd(), name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  const int sub = ::openat(fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return std::unexpected(errno);
  return DirHandle(UniqueFd(sub));
}

std::expected<bool, int> DirHandle::same_as(const std::filesystem::path& path) const {
  struct stat by_path{};
  if (::lstat(path.c_str(), &by_path) != 0) return std::unexpected(errno);
  struct stat by_handle{};
  if (::fstat(fd(), &by_handle) != 0) return std::unexpected(errno);
  return S_ISDIR(by_path.st_mode) && by_path.st_dev == by_handle.st_dev && by_path.st_ino == by_handle.st_ino;
}

std::expected<void, int> write_and_sync(int fd, std::string_view bytes) {
  if (!write_all(fd, bytes)) return std::unexpected(errno != 0 ? errno : EIO);
  if (::fsync(fd) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace base::fs
