#include "app_lib/companion_core/korvel_browser/registration.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "base/fs/file.hpp"
#include "base/fs/private_file.hpp"
#include "base/text/utf8.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::companion_core::korvel_browser::registration {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> temporary_counter{0};

std::string manifest_with(const std::string& executable, const char* list_key, const std::vector<std::string>& list) {
  nlohmann::ordered_json manifest;
  manifest[list_key] = list;
  manifest["description"] = "Korvel browser bridge";
  manifest["name"] = kHostName;
  manifest["path"] = base::text::decode_utf8_lossy(executable);
  manifest["type"] = "stdio";
  return manifest.dump(2);
}

// Creates `folder` and any missing folder above it with mode 0700, whatever the umask; folders
// that exist are left as they are.
std::expected<void, std::string> create_private_folders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder)
    if (auto made = create_private_folders(parent); !made) return made;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("create {}: {}", folder.string(), base::fs::system_error_text(errno)));
  if (!fs::is_directory(folder, ec)) return std::unexpected(fmt::format("create {}: not a folder", folder.string()));
  return {};
}

std::expected<fs::path, std::string> own_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

}  // namespace

std::string manifest_text(const std::string& executable, const std::vector<std::string>& extension_ids) {
  std::vector<std::string> origins;
  for (const auto& id : extension_ids) origins.push_back("chrome-extension://" + id + "/");
  return manifest_with(executable, "allowed_origins", origins);
}

std::string firefox_manifest_text(const std::string& executable) {
  return manifest_with(executable, "allowed_extensions", {std::string(kFirefoxExtensionId)});
}

std::vector<std::string> registry_key_paths(std::string_view host_name) {
  std::vector<std::string> keys;
  for (std::string_view base : {"Software\\Google\\Chrome\\NativeMessagingHosts", "Software\\Chromium\\NativeMessagingHosts",
                                "Software\\Microsoft\\Edge\\NativeMessagingHosts",
                                "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts"})
    keys.push_back(fmt::format("{}\\{}", base, host_name));
  return keys;
}

std::expected<void, std::string> write_manifest(const fs::path& path, const std::string& text) {
  if (auto existing = base::fs::read_file(path, 1 << 20); existing && *existing == text) return {};
  const fs::path folder = path.parent_path();
  if (folder.empty()) return std::unexpected(std::string("a manifest path has a folder"));
  if (auto made = create_private_folders(folder); !made) return made;
  const fs::path temporary = folder / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(),
                                                  temporary_counter.fetch_add(1));
  auto failed = [&](int error) -> std::expected<void, std::string> {
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("write {}: {}", path.string(), base::fs::system_error_text(error)));
  };
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  if (!base::fs::write_all(fd, text) || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) return failed(errno);
  (void)base::fs::sync_folder(folder);
  return {};
}

std::expected<void, std::string> register_native_host(const fs::path& folder, const RegistrationOptions& options) {
  fs::path executable;
  if (options.executable) {
    executable = *options.executable;
  } else {
    auto own = own_executable();
    if (!own) return std::unexpected("locate the Korvel executable: " + own.error());
    executable = *own;
  }
  const std::string text = manifest_text(executable.string(), options.extension_ids);
  const std::string file_name = std::string(kHostName) + ".json";

  std::error_code ec;
  if (auto made = create_private_folders(folder); !made) return made;
  if (auto written = write_manifest(folder / file_name, text); !written) return written;

  std::vector<std::string> errors;
  auto place = [&](const fs::path& user_data, const std::string& manifest) {
    if (auto written = write_manifest(user_data / "NativeMessagingHosts" / file_name, manifest); !written)
      errors.push_back(written.error());
  };

  std::optional<fs::path> config = options.config_home;
  if (!config) config = platform::known_folders().get(platform::KnownFolder::RoamingAppData);
  if (config) {
    for (const BrowserDescriptor* row : installed_browsers_in(*config)) place(*linux_user_data_folder(*row, *config), text);
  }
  for (const auto& user_data : options.user_data_folders) place(user_data, text);

  std::optional<fs::path> home = options.home;
  if (!home) home = platform::known_folders().get(platform::KnownFolder::Profile);
  if (home && fs::is_directory(*home / ".mozilla", ec)) {
    if (auto written = write_manifest(*home / ".mozilla" / "native-messaging-hosts" / file_name,
                                      firefox_manifest_text(executable.string()));
        !written)
      errors.push_back(written.error());
  }

  if (errors.empty()) return {};
  std::string joined;
  for (const auto& error : errors) joined += (joined.empty() ? "" : "; ") + error;
  return std::unexpected(joined);
}

}  // namespace app_lib::companion_core::korvel_browser::registration
