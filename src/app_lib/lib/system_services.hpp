#pragma once
// Small system services: the resources folder, the account name, the install source, settings
// pages, the voice and screen-recording marker files and the register of model downloads.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class KnownFolders;
}
namespace platform::registry {
class Registry;
}

namespace app_lib::lib {

// ---- Resources folder ----

// The running program's executable (/proc/self/exe); nothing when it cannot be read.
std::optional<std::filesystem::path> current_executable_path();

// The folder "resources" beside `executable`, when anything at all is there (a link counts when
// its target exists); nothing otherwise, and nothing without an executable or its folder.
std::optional<std::filesystem::path> resources_dir_beside(
    const std::optional<std::filesystem::path>& executable);

// The "resources" folder beside the running executable, or nothing.
std::optional<std::filesystem::path> resources_dir();

// ---- Account name ----

// USER when it is set and valid UTF-8 (even when empty), else USERNAME under the same rule,
// else the empty text.
std::string os_account_name();
std::string os_account_name(const std::map<std::string, std::string>& env);

// ---- Install source ----

inline constexpr std::string_view kInstallSourceStore = "microsoft_store";
inline constexpr std::string_view kInstallSourceDirect = "direct";
// The buffer the install-source value is read into, terminating zero included.
inline constexpr std::size_t kInstallSourceBufferBytes = 64;

// The parts of the application configuration the install source depends on. As configured the
// application has no publisher, so the registry is never read.
struct InstallSourceConfig {
  std::optional<std::string> publisher;
  std::optional<std::string> product_name = std::string("Korvel");
};

// "microsoft_store" when the REG_SZ value "InstallSource" of
// HKEY_CURRENT_USER\Software\<publisher>\<product name> fits 64 bytes, is valid UTF-16 and
// trims to exactly "microsoft_store"; otherwise "direct".
std::string read_install_source(const InstallSourceConfig& config,
                                const platform::registry::Registry& registry);
std::string read_install_source();  // the application's configuration, the process registry

// ---- Settings pages ----

inline constexpr std::string_view kSettingsScheme = "ms-settings:";

// Shows a settings page; answers whether the system accepted it.
using SettingsPageOpener = std::function<bool(std::string_view address)>;

// Opens an "ms-settings:" address (lower case, checked before anything is handed on).
// Errors: "refusing to open non-settings URL: <address>" for any other address, and
// "failed to open settings page <address>" when the opener does not accept it.
std::expected<void, std::string> open_settings_url(std::string_view address,
                                                   const SettingsPageOpener& opener);
// This system has no settings pages behind "ms-settings:" addresses: a well-formed address
// fails with "failed to open settings page <address>".
std::expected<void, std::string> open_settings_url(std::string_view address);

// ---- Marker files (in the application's data folder) ----

inline constexpr std::string_view kScreenRecSidecarSentinel = "screen-rec-sidecar-ok";
inline constexpr std::string_view kVoiceSidecarSentinel = "voice-sidecar-ok";

// The marker's path, after creating the application's data folder and its missing parents
// (new folders are private, 0700). Errors: "unknown path", or the system's text of the folder
// creation. Touches no file.
std::expected<std::filesystem::path, std::string> screen_rec_sidecar_sentinel_path(
    const platform::KnownFolders& folders);
std::expected<std::filesystem::path, std::string> voice_sidecar_sentinel_path(
    const platform::KnownFolders& folders);

// Writes "1" (one byte) to "screen-rec-sidecar-ok", replacing it whole. Errors are ignored.
void write_screen_rec_sidecar_sentinel(const platform::KnownFolders& folders);
void write_screen_rec_sidecar_sentinel();
// Deletes the marker. Errors, a missing file among them, are ignored.
void remove_voice_sidecar_sentinel(const platform::KnownFolders& folders);
void remove_voice_sidecar_sentinel();
void remove_screen_rec_sidecar_sentinel(const platform::KnownFolders& folders);
void remove_screen_rec_sidecar_sentinel();

// ---- Register of dictation models being downloaded ----

// Keeps a model id in the process-wide register for as long as it lives: take one when a
// download begins, and the id leaves the register when the download ends however it ends.
class ModelDownloadRegistration {
 public:
  explicit ModelDownloadRegistration(std::string model_id);
  ~ModelDownloadRegistration();
  ModelDownloadRegistration(ModelDownloadRegistration&& other) noexcept;
  ModelDownloadRegistration& operator=(ModelDownloadRegistration&&) = delete;
  ModelDownloadRegistration(const ModelDownloadRegistration&) = delete;
  ModelDownloadRegistration& operator=(const ModelDownloadRegistration&) = delete;

 private:
  std::optional<std::string> model_id_;  // empty once moved from
};

// True when a download of exactly this id (byte for byte) is under way.
bool global_name_list_contains(std::string_view model_id);

}  // namespace app_lib::lib
