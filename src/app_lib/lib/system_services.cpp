#include "app_lib/lib/system_services.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/file.hpp"
#include "base/text/utf8.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"

namespace app_lib::lib {
namespace stdfs = std::filesystem;
namespace {

constexpr std::string_view kApplicationIdentifier = "ai.korvel.desktop";

// Creates `folder` and its missing parents; every folder made here is private to the user.
std::expected<void, std::string> create_private_folders(const stdfs::path& folder) {
  stdfs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int error = errno;
    if (error != EEXIST) return std::unexpected(base::fs::system_error_text(error));
  }
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) {
    return std::unexpected(base::fs::system_error_text(ENOTDIR));
  }
  return {};
}

std::expected<stdfs::path, std::string> sentinel_path(const platform::KnownFolders& folders,
                                                     std::string_view name) {
  auto folder = folders.app_data_dir(kApplicationIdentifier);
  if (!folder) return std::unexpected(folder.error());
  if (auto created = create_private_folders(*folder); !created) {
    return std::unexpected(created.error());
  }
  return *folder / std::string(name);
}

void remove_quietly(const std::expected<stdfs::path, std::string>& path) {
  if (!path) return;
  std::error_code ec;
  stdfs::remove(*path, ec);
}

std::optional<std::string> valid_env_value(const std::optional<std::string>& value) {
  if (!value || !base::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The register of model downloads under way. std::mutex does not poison, so a holder that
// failed leaves nothing to recover.
struct DownloadRegister {
  std::mutex mutex;
  std::vector<std::string> model_ids;
};

DownloadRegister& download_register() {
  static DownloadRegister instance;
  return instance;
}

}  // namespace

// ---- Resources folder ----

std::optional<stdfs::path> current_executable_path() {
  std::error_code ec;
  auto path = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<stdfs::path> resources_dir_beside(const std::optional<stdfs::path>& executable) {
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  const stdfs::path candidate = executable->parent_path() / "resources";
  std::error_code ec;
  const auto status = stdfs::status(candidate, ec);
  if (ec || !stdfs::exists(status)) return std::nullopt;
  return candidate;
}

std::optional<stdfs::path> resources_dir() { return resources_dir_beside(current_executable_path()); }

// ---- Account name ----

std::string os_account_name(const std::map<std::string, std::string>& env) {
  auto lookup = [&env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return valid_env_value(it->second);
  };
  if (auto user = lookup("USER")) return *user;
  if (auto username = lookup("USERNAME")) return *username;
  return {};
}

std::string os_account_name() {
  std::map<std::string, std::string> env;
  for (const char* name : {"USER", "USERNAME"}) {
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  }
  return os_account_name(env);
}

// ---- Install source ----

std::string read_install_source(const InstallSourceConfig& config,
                                const platform::registry::Registry& registry) {
  const std::string direct(kInstallSourceDirect);
  if (!config.publisher || !config.product_name) return direct;
  const std::string key = "Software\\" + *config.publisher + "\\" + *config.product_name;
  const auto units = registry.get_string(platform::registry::Hive::CurrentUser, key,
                                         "InstallSource", kInstallSourceBufferBytes);
  if (!units) return direct;
  const auto text = base::text::utf16_to_utf8(*units);
  if (!text) return direct;
  if (base::text::trim_white_space(*text) == kInstallSourceStore) {
    return std::string(kInstallSourceStore);
  }
  return direct;
}

std::string read_install_source() {
  return read_install_source(InstallSourceConfig{}, platform::registry::registry());
}

// ---- Settings pages ----

std::expected<void, std::string> open_settings_url(std::string_view address,
                                                   const SettingsPageOpener& opener) {
  if (!address.starts_with(kSettingsScheme)) {
    return std::unexpected("refusing to open non-settings URL: " + std::string(address));
  }
  if (!opener || !opener(address)) {
    return std::unexpected("failed to open settings page " + std::string(address));
  }
  return {};
}

std::expected<void, std::string> open_settings_url(std::string_view address) {
  return open_settings_url(address, [](std::string_view) { return false; });
}

// ---- Marker files ----

std::expected<stdfs::path, std::string> screen_rec_sidecar_sentinel_path(
    const platform::KnownFolders& folders) {
  return sentinel_path(folders, kScreenRecSidecarSentinel);
}

std::expected<stdfs::path, std::string> voice_sidecar_sentinel_path(
    const platform::KnownFolders& folders) {
  return sentinel_path(folders, kVoiceSidecarSentinel);
}

void write_screen_rec_sidecar_sentinel(const platform::KnownFolders& folders) {
  const auto path = screen_rec_sidecar_sentinel_path(folders);
  if (!path) return;
  (void)base::fs::write_file_atomically(*path, "1");
}

void write_screen_rec_sidecar_sentinel() {
  write_screen_rec_sidecar_sentinel(platform::known_folders());
}

void remove_voice_sidecar_sentinel(const platform::KnownFolders& folders) {
  remove_quietly(voice_sidecar_sentinel_path(folders));
}

void remove_voice_sidecar_sentinel() { remove_voice_sidecar_sentinel(platform::known_folders()); }

void remove_screen_rec_sidecar_sentinel(const platform::KnownFolders& folders) {
  remove_quietly(screen_rec_sidecar_sentinel_path(folders));
}

void remove_screen_rec_sidecar_sentinel() {
  remove_screen_rec_sidecar_sentinel(platform::known_folders());
}

// ---- Register of model downloads ----

ModelDownloadRegistration::ModelDownloadRegistration(std::string model_id) {
  auto& reg = download_register();
  std::lock_guard lock(reg.mutex);
  reg.model_ids.push_back(model_id);
  model_id_ = std::move(model_id);
}

ModelDownloadRegistration::ModelDownloadRegistration(ModelDownloadRegistration&& other) noexcept
    : model_id_(std::move(other.model_id_)) {
  other.model_id_.reset();
}

ModelDownloadRegistration::~ModelDownloadRegistration() {
  if (!model_id_) return;
  auto& reg = download_register();
  std::lock_guard lock(reg.mutex);
  // One registration removes one entry: a second download of the same id keeps its own.
  const auto it = std::find(reg.model_ids.begin(), reg.model_ids.end(), *model_id_);
  if (it != reg.model_ids.end()) reg.model_ids.erase(it);
}

bool global_name_list_contains(std::string_view model_id) {
  auto& reg = download_register();
  std::lock_guard lock(reg.mutex);
  return std::any_of(reg.model_ids.begin(), reg.model_ids.end(),
                     [model_id](const std::string& entry) { return entry == model_id; });
}

}  // namespace app_lib::lib
