#include "app_lib/dictation_anywhere/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app_lib/dictation_anywhere/records.hpp"
#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::dictation_anywhere::images {

namespace fs = std::filesystem;

std::string error_kind(int error_number) {
  switch (error_number) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "entity already exists";
    case ENOSPC: return "no storage space";
    case EROFS: return "read-only filesystem or storage medium";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EINTR: return "operation interrupted";
    case EINVAL: return "invalid input parameter";
    case ENAMETOOLONG: return "invalid filename";
    case EBUSY: return "resource busy";
    case EFBIG: return "file too large";
    case EXDEV: return "cross-device link or rename";
    case ELOOP: return "filesystem loop or indirection limit";
    default: return "uncategorized error";
  }
}

fs::path images_folder(const fs::path& data_folder) { return data_folder / kFolderName; }

std::expected<fs::path, std::string> image_path(const fs::path& data_folder, std::string_view id, std::size_t index) {
  if (!is_history_id(id)) return std::unexpected(error_kind(EINVAL));
  return images_folder(data_folder) / (std::string(id) + "-" + std::to_string(index) + ".png");
}

std::expected<std::uint64_t, std::string> write_images(const fs::path& data_folder, std::string_view id,
                                                       const std::vector<Png>& pngs) {
  auto fail = [&](int err) -> std::expected<std::uint64_t, std::string> {
    remove_images(data_folder, id);
    return std::unexpected("dictation images: save failed (" + error_kind(err) + ")");
  };
  std::error_code ec;
  fs::create_directories(images_folder(data_folder), ec);
  if (ec) return fail(ec.value());
  if (pngs.empty()) return 0;
  for (std::size_t i = 0; i < pngs.size(); ++i) {
    auto path = image_path(data_folder, id, i);
    if (!path) return fail(EINVAL);
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno);
    const auto& bytes = pngs[i] ? *pngs[i] : std::vector<std::uint8_t>{};
    const bool written =
        base::fs::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const int write_error = written ? 0 : (errno != 0 ? errno : EIO);
    if (::close(fd) != 0 && write_error == 0) return fail(errno);
    if (write_error != 0) return fail(write_error);
  }
  return pngs.size();
}

std::expected<std::vector<std::uint8_t>, std::string> read_image(const fs::path& data_folder, std::string_view id,
                                                                 std::size_t index) {
  auto path = image_path(data_folder, id, index);
  if (!path) return std::unexpected("dictation images: read failed (" + path.error() + ")");
  const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected("dictation images: read failed (" + error_kind(errno) + ")");
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected("dictation images: read failed (" + error_kind(err) + ")");
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

void remove_images(const fs::path& data_folder, std::string_view id) {
  for (std::size_t i = 0; i < kMaxImages; ++i) {
    auto path = image_path(data_folder, id, i);
    if (!path) return;
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      base::log::warn(kLogTarget, "dictation images: remove failed ({})", error_kind(errno));
  }
}

std::expected<void, std::string> erase_images(const fs::path& data_folder) {
  std::error_code ec;
  const fs::path folder = images_folder(data_folder);
  fs::remove_all(folder, ec);
  if (ec && ec.value() != ENOENT) {
    std::string text = "dictation images: erase failed (" + error_kind(ec.value()) + ")";
    base::log::warn(kLogTarget, "{}", text);
    return std::unexpected(std::move(text));
  }
  return {};
}

void sweep_orphans(const fs::path& data_folder, const std::set<std::string>& known_ids) {
  const fs::path folder = images_folder(data_folder);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec.value() != ENOENT) base::log::warn(kLogTarget, "dictation images: unreadable folder ({})", error_kind(ec.value()));
    return;
  }
  std::size_t removed = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    bool keep = false;
    if (base::text::is_valid_utf8(name) && name.ends_with(".png")) {
      const std::string stem = name.substr(0, name.size() - 4);
      const auto hyphen = stem.rfind('-');
      if (hyphen != std::string::npos) keep = known_ids.contains(stem.substr(0, hyphen));
    }
    if (keep) continue;
    // A file only: a subfolder stays (unlink refuses it).
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (removed > 0) base::log::info(kLogTarget, "dictation images: {} orphaned file(s) removed", removed);
}

}  // namespace app_lib::dictation_anywhere::images
