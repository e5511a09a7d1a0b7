#include "base/fs/atomic_write.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/fs/private_file.hpp"
#include "base/text/uuid.hpp"

namespace base::fs {
namespace {

std::expected<std::string, std::string> random_uuid_v4() {
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::unexpected(system_error_text(uuid.error()));
  return uuid->canonical();
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes) {
  if (target.empty() || !target.has_filename()) return std::unexpected("no parent folder");
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  // A replaced file keeps its permission bits (not set-id bits); a new one is private.
  mode_t mode = 0600;
  struct stat existing{};
  const bool replaces_file = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  if (replaces_file) mode = existing.st_mode & 0777;

  auto uuid = random_uuid_v4();
  if (!uuid) return std::unexpected(uuid.error());
  const std::filesystem::path temporary = folder / fmt::format(".{}.tmp", *uuid);

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error_text(errno));

  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(system_error_text(err));
  };
  if (replaces_file && ::fchmod(fd, mode) != 0) return fail(errno);
  if (!write_all(fd, bytes)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  ::close(fd);
  // The rename is done; making the folder entry durable is best effort.
  (void)sync_folder(folder);
  return {};
}

}  // namespace base::fs
