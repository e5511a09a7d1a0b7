#pragma once
// Native-messaging manifest registration: the manifest that lets a browser start this program as
// the Korvel extension's host, written where each installed browser looks for it.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::companion_core::korvel_browser::registration {

// The host name the extension connects to, and the extension's two identifiers.
inline constexpr std::string_view kHostName = "app.korvel.browser_bridge";
inline constexpr std::array<std::string_view, 2> kExtensionIds = {"kbcfgjoohjplnmbdffhkmhjkeflemmda",
                                                                  "ogpmjkaeebmdbbicbbiomhfodknbjkgp"};
// The Firefox build of the extension.
inline constexpr std::string_view kFirefoxExtensionId = "browser@korvel.app";

// The manifest for Chromium-family browsers: allowed_origins, description, name, path, type, two
// spaces of indentation, no final line break.
std::string manifest_text(const std::string& executable,
                          const std::vector<std::string>& extension_ids = {kExtensionIds.begin(), kExtensionIds.end()});
// The manifest for Firefox: allowed_extensions in place of allowed_origins.
std::string firefox_manifest_text(const std::string& executable);

// The Windows registry keys (under HKEY_CURRENT_USER) that name the manifest, in order: Chrome,
// Chromium, Edge, Brave.
std::vector<std::string> registry_key_paths(std::string_view host_name = kHostName);

struct RegistrationOptions {
  std::optional<std::filesystem::path> executable;   // none: this program's own executable
  std::optional<std::filesystem::path> config_home;  // none: $XDG_CONFIG_HOME or ~/.config
  std::optional<std::filesystem::path> home;         // none: $HOME
  // Further browser user-data folders to register in (the Korvel browser's profile).
  std::vector<std::filesystem::path> user_data_folders;
  // The extensions allowed to start the host.
  std::vector<std::string> extension_ids{kExtensionIds.begin(), kExtensionIds.end()};
};

// Writes the manifest into `folder` and into the NativeMessagingHosts folder of every installed
// Chromium-family browser (and of `user_data_folders`), and the Firefox manifest into
// ~/.mozilla/native-messaging-hosts when Firefox keeps its data there. A file whose bytes are
// already right is left alone; every write is a whole-file replacement. Errors: one text per
// failed place, joined with "; ".
std::expected<void, std::string> register_native_host(const std::filesystem::path& folder,
                                                      const RegistrationOptions& options = {});

// Brings one manifest file to the given text (unchanged → nothing written).
std::expected<void, std::string> write_manifest(const std::filesystem::path& path, const std::string& text);

}  // namespace app_lib::companion_core::korvel_browser::registration
