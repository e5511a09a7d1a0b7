#include "base/fs/private_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text/uuid.hpp"

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;

// Closes a descriptor at the end of its scope.
class PrivateFileFd {
 public:
  explicit PrivateFileFd(int fd) : fd_(fd) {}
  ~PrivateFileFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PrivateFileFd(const PrivateFileFd&) = delete;
  PrivateFileFd& operator=(const PrivateFileFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// ".<name>.<uuid>.tmp": unique per write, so two writers never share a temporary file.
std::expected<std::string, int> unique_temporary_name(std::string_view name) {
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::unexpected(uuid.error());
  return fmt::format(".{}.{}.tmp", name, uuid->canonical());
}

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<void, std::string> ensure_private_folder(const stdfs::path& folder) {
  if (folder.empty()) return std::unexpected(std::string("no folder"));
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    std::error_code ec;
    stdfs::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(system_error_text(ec.value()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error_text(errno));

  struct stat seen{};
  if (::lstat(folder.c_str(), &seen) != 0) return std::unexpected(system_error_text(errno));
  if (S_ISLNK(seen.st_mode)) return std::unexpected(fmt::format("{} is a link", folder.string()));
  if (!S_ISDIR(seen.st_mode)) return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  // The checks that count are made on the opened folder: an entry swapped since the look above
  // is either refused by O_NOFOLLOW or is what fstat describes.
  PrivateFileFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(fmt::format("{} is a link", folder.string()));
    return std::unexpected(system_error_text(err));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", folder.string()));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

std::expected<std::string, ReadFailure> read_private_file(const stdfs::path& path, std::size_t max_bytes) {
  PrivateFileFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    const auto kind = (err == ENOENT || err == ENOTDIR) ? ReadFailure::Kind::NotFound : ReadFailure::Kind::Io;
    return std::unexpected(ReadFailure{kind, system_error_text(err)});
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadFailure{ReadFailure::Kind::Io, system_error_text(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadFailure::Kind::Io, "not a regular file"});
  if (st.st_uid != ::geteuid())
    return std::unexpected(ReadFailure{ReadFailure::Kind::Io, "the file belongs to another user"});
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(ReadFailure{ReadFailure::Kind::Io, system_error_text(errno)});

  const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  std::string out;
  char chunk[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof chunk, limit - out.size());
    const ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{ReadFailure::Kind::Io, system_error_text(errno)});
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  if (out.size() > max_bytes) return std::unexpected(ReadFailure{ReadFailure::Kind::TooLarge, {}});
  return out;
}

std::expected<int, int> open_folder_at(int parent_fd, std::string_view name, mode_t mode) {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  const std::string entry(name);
  if (::mkdirat(parent_fd, entry.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
  const int fd = ::openat(parent_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A link fails as "not a folder" here; name it as the link it is.
    struct stat seen{};
    if (err == ENOTDIR && ::fstatat(parent_fd, entry.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(seen.st_mode))
      return std::unexpected(ELOOP);
    return std::unexpected(err);
  }
  return fd;
}

std::expected<void, int> replace_file_at(int dir_fd, std::string_view name, std::string_view bytes, mode_t mode,
                                         std::optional<std::string_view> temporary_name) {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  std::string temporary;
  if (temporary_name) {
    if (!is_plain_name(*temporary_name) || *temporary_name == name) return std::unexpected(EINVAL);
    temporary.assign(*temporary_name);
    // A left-over file, or a hard or symbolic link planted under this name, is only unlinked.
    if (::unlinkat(dir_fd, temporary.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
  } else {
    auto unique = unique_temporary_name(name);
    if (!unique) return std::unexpected(unique.error());
    temporary = std::move(*unique);
  }

  const int fd = ::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  auto fail = [&](int err) -> std::expected<void, int> {
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    return std::unexpected(err);
  };
  int err = write_all(fd, bytes) ? sync_fd(fd) : (errno != 0 ? errno : EIO);
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return fail(err);
  const std::string target(name);
  if (::renameat(dir_fd, temporary.c_str(), dir_fd, target.c_str()) != 0) return fail(errno);
  if (const int synced = sync_fd(dir_fd); synced != 0) return std::unexpected(synced);
  return {};
}

std::expected<void, std::string> write_private_file_atomically(const stdfs::path& target, std::string_view bytes,
                                                               std::optional<std::string_view> temporary_name) {
  if (target.empty() || !target.has_filename()) return std::unexpected(std::string("no parent folder"));
  stdfs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  PrivateFileFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(system_error_text(errno));
  auto replaced = replace_file_at(dir.get(), target.filename().native(), bytes, 0600, temporary_name);
  if (!replaced) return std::unexpected(system_error_text(replaced.error()));
  return {};
}

std::expected<void, std::string> sync_folder(const stdfs::path& folder) {
  PrivateFileFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(system_error_text(errno));
  if (const int err = sync_fd(fd.get()); err != 0) return std::unexpected(system_error_text(err));
  return {};
}

std::expected<stdfs::path, std::string> move_aside(const stdfs::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::unexpected(system_error_text(uuid.error()));
  const stdfs::path aside = stdfs::path(path) += fmt::format(".unreadable-{:04}{:02}{:02}T{:02}{:02}{:02}Z-{}",
                                                              utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                                              utc.tm_hour, utc.tm_min, utc.tm_sec,
                                                              uuid->canonical().substr(0, 8));
  // The random part keeps the new name unused.
  if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(system_error_text(errno));
  stdfs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  (void)sync_folder(folder);
  return aside;
}

}  // namespace base::fs
