#include "app_lib/desktop_files/file_operation.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace app_lib::desktop_files {
namespace {

namespace fs = std::filesystem;

std::string system_text(int error) { return std::generic_category().message(error); }

// Renames without ever replacing `to`. A file system without that kind of rename gets a plain
// rename after checking that `to` is absent.
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string cross_volume_error(std::string_view verb) {
  return fmt::format(
      "cannot {} across volumes: the source and destination are on different drives, so the file has to be copied "
      "rather than moved",
      verb);
}

fs::path aside_name(const fs::path& destination) {
  std::random_device random;
  return destination.parent_path() /
         fmt::format(".{}.replaced-{:08x}{:08x}", destination.filename().string(), random(), random());
}

}  // namespace

std::expected<nlohmann::json, std::string> file_operation(const fs::path& source, const fs::path& destination,
                                                          bool allow_overwrite, std::string_view verb) {
  if (source.lexically_normal() == destination.lexically_normal())
    return std::unexpected(std::string("source and destination must be different"));
  struct stat followed {};
  struct stat own {};
  if (::stat(source.c_str(), &followed) != 0 || ::lstat(source.c_str(), &own) != 0)
    return std::unexpected(std::string("source path does not exist"));
  const bool folder = S_ISDIR(own.st_mode);

  // The entry renamed is the source's own (a link is moved as a link); its file system must be
  // the destination folder's.
  struct stat target_folder {};
  const fs::path parent = destination.parent_path().empty() ? fs::path("/") : destination.parent_path();
  if (::stat(parent.c_str(), &target_folder) != 0)
    return std::unexpected(fmt::format("failed to {} path: {}", verb, system_text(errno)));
  if (target_folder.st_dev != own.st_dev) return std::unexpected(cross_volume_error(verb));

  std::optional<fs::path> aside;
  struct stat existing {};
  if (::lstat(destination.c_str(), &existing) == 0) {
    if (!allow_overwrite) return std::unexpected(std::string("destination already exists"));
    if (::lstat(destination.c_str(), &existing) != 0)
      return std::unexpected(std::string("destination exists but cannot be inspected"));
    if (S_ISDIR(existing.st_mode)) return std::unexpected(std::string("overwriting directories is not supported"));
    aside = aside_name(destination);
    if (const int error = rename_noreplace(destination, *aside); error != 0)
      return std::unexpected("failed to remove destination: " + system_text(error));
  }

  if (const int error = rename_noreplace(source, destination); error != 0) {
    if (aside) rename_noreplace(*aside, destination);  // put the replaced file back
    if (error == EXDEV) return std::unexpected(cross_volume_error(verb));
    return std::unexpected(fmt::format("failed to {} path: {}", verb, system_text(error)));
  }
  if (aside) ::unlink(aside->c_str());

  nlohmann::json out = nlohmann::json::object();
  out["status"] = "ok";
  out["operation"] = verb;
  out["old_path"] = source.string();
  out["new_path"] = destination.string();
  out["item_type"] = folder ? "folder" : "file";
  out["overwritten"] = aside.has_value();
  out["cross_volume"] = false;
  return out;
}

}  // namespace app_lib::desktop_files
