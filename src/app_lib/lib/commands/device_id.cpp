#include "app_lib/lib/commands/device_id.hpp"

#include <cerrno>
#include <filesystem>
#include <mutex>

#include <sys/stat.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/fs/atomic_write.hpp"
#include "base/fs/file.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::lib {

namespace {

namespace stdfs = std::filesystem;

// A device id is a short line; anything much longer is no id of ours.
constexpr std::size_t kMaxDeviceIdBytes = 4096;

std::mutex g_device_id_mutex;

std::expected<void, std::string> create_private_folders(const stdfs::path& folder) {
  stdfs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int error = errno;
    if (error != EEXIST) return std::unexpected(base::fs::system_error_text(error));
  }
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) return std::unexpected(base::fs::system_error_text(ENOTDIR));
  return {};
}

}  // namespace

std::expected<std::string, std::string> load_or_create_device_id(const platform::KnownFolders& folders) {
  std::lock_guard lock(g_device_id_mutex);
  auto folder = folders.app_data_dir(kIdentifier);
  if (!folder) return std::unexpected(folder.error());
  if (auto created = create_private_folders(*folder); !created) return std::unexpected(created.error());
  const stdfs::path path = *folder / kDeviceIdFile;

  // A file that is missing, unreadable, too long, not UTF-8 or blank is replaced.
  if (auto text = base::fs::read_file(path, kMaxDeviceIdBytes); text && base::text::is_valid_utf8(*text)) {
    const std::string_view id = base::text::trim_white_space(*text);
    if (!id.empty()) return std::string(id);
  }

  std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
  if (auto written = base::fs::write_file_atomically(path, id); !written) return std::unexpected(written.error());
  return id;
}

std::expected<std::string, std::string> load_or_create_device_id() {
  return load_or_create_device_id(platform::known_folders());
}

}  // namespace app_lib::lib
