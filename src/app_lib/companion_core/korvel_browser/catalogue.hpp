#pragma once
// The fixed table of the browsers the browser bridge knows, and the lookups over it. Compiled-in
// constant data: every row lives as long as the program.
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/korvel_browser/browser_id.hpp"

namespace app_lib::companion_core::korvel_browser {

// Where a browser keeps its user data on Windows.
struct WindowsData {
  enum class Form { local, package };
  Form form = Form::local;
  std::string_view package_prefix;  // package form: the Store package-family prefix
  std::string_view folder;          // local form: under LOCALAPPDATA; package form: under LocalCache\Local
};

enum class MacSigning { none, apple, team };

struct BrowserDescriptor {
  BrowserId id;
  std::string_view short_name;
  std::string_view app_name;
  MacSigning mac_signing = MacSigning::none;
  std::string_view mac_team;  // the signing team id when mac_signing is team
  std::string_view mac_bundle_id;
  std::optional<std::string_view> mac_data_folder;
  std::optional<std::string_view> windows_exe;
  std::span<const std::string_view> publishers;  // Authenticode signers of the Windows build
  std::optional<WindowsData> windows_data;
  // On Linux: the folder under the XDG configuration folder that holds the browser's user data
  // (and its NativeMessagingHosts folder), the installed executables of its packages, and the
  // names under which those packages' files are admitted by the signer allowlist.
  std::optional<std::string_view> linux_config_folder;
  std::span<const std::string_view> linux_executables;
  std::span<const std::string_view> linux_publishers;
};

// Every row, in BrowserId order.
std::span<const BrowserDescriptor> catalogue();
// The row of an id; total.
const BrowserDescriptor& descriptor(BrowserId id);

// The row whose app_name equals `name` ignoring ASCII case, among the rows with a Windows
// executable; nothing otherwise (short names never match).
const BrowserDescriptor* find_browser(std::string_view name);

// Folds only A-Z onto a-z; every other byte must be equal, and so must the lengths.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

// A browser that can take the Korvel extension on Windows: a Windows executable and a publisher.
bool is_served(const BrowserDescriptor& row);
// The same on this platform: a Linux executable and a publisher of its packages.
bool is_served_here(const BrowserDescriptor& row);

// The Windows user-data folder of a row, given the local application-data folder: the local
// form's folder + "User Data", or the first folder under Packages whose name begins with the
// package prefix (ASCII case-insensitive) + LocalCache/Local/<folder>. Only an existing folder.
std::optional<std::filesystem::path> user_data_folder(const BrowserDescriptor& row,
                                                      const std::filesystem::path& local_app_data);

// The Linux user-data folder of a row under a configuration folder, when it exists.
std::optional<std::filesystem::path> linux_user_data_folder(const BrowserDescriptor& row,
                                                            const std::filesystem::path& config_home);

// The rows served here whose user-data folder exists under `config_home`, in table order.
std::vector<const BrowserDescriptor*> installed_browsers_in(const std::filesystem::path& config_home);
// The same under this user's configuration folder ($XDG_CONFIG_HOME or ~/.config); empty
// without one.
std::vector<const BrowserDescriptor*> installed_browsers();

// The row of a browser executable: one of the rows' installed executables (exact path), else
// by its bare file name ("chromium", "chrome", "msedge", "brave"); none otherwise.
const BrowserDescriptor* browser_for_executable(const std::filesystem::path& path);

}  // namespace app_lib::companion_core::korvel_browser
