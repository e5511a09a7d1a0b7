#pragma once
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The Windows known folders the program asks for, mapped to their XDG counterparts.
// Only absolute values count: a relative XDG variable is ignored, as the XDG rules ask.
enum class KnownFolder {
  RoamingAppData,  // $XDG_CONFIG_HOME, else $HOME/.config
  LocalAppData,    // $XDG_DATA_HOME, else $HOME/.local/share
  Downloads,       // XDG_DOWNLOAD_DIR from user-dirs.dirs, else $HOME/Downloads
  Profile,         // $HOME
  RuntimeDir,      // $XDG_RUNTIME_DIR, else a 0700 folder under the home folder
};

// Text of the path service's error for a folder that cannot be resolved.
inline constexpr std::string_view kUnknownPath = "unknown path";

// Resolves known folders from an environment. The default instance reads the process
// environment; tests build one over a map rooted in a temp folder.
class KnownFolders {
 public:
  using Env = std::map<std::string, std::string>;
  KnownFolders();                    // process environment
  explicit KnownFolders(Env env);    // fixed environment (tests)

  // Resolves the folder without creating it, except RuntimeDir: that one is created when it is
  // the fallback folder, and either way is answered only when it is a real folder (no link)
  // owned by this user with no access for others (a fallback folder of ours with looser bits
  // is tightened to 0700).
  std::optional<std::filesystem::path> get(KnownFolder folder) const;

  // The application's data folder (RoamingAppData/<identifier>), local data folder
  // (LocalAppData/<identifier>) and log folder (its local data folder/"logs"). Nothing is
  // created. Errors: "unknown path" when the known folder is missing, or the identifier is not
  // a single plain folder name.
  std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) const;
  std::expected<std::filesystem::path, std::string> app_local_data_dir(
      std::string_view identifier) const;
  std::expected<std::filesystem::path, std::string> app_log_dir(std::string_view identifier) const;

 private:
  std::optional<std::string> env(const std::string& name) const;
  std::optional<std::filesystem::path> absolute_env(const std::string& name) const;
  std::optional<std::filesystem::path> home() const;
  std::optional<std::filesystem::path> downloads() const;
  std::optional<std::filesystem::path> runtime_dir() const;
  std::expected<std::filesystem::path, std::string> app_folder(KnownFolder base,
                                                               std::string_view identifier) const;
  std::optional<Env> env_;
};

// The process-wide instance (process environment).
const KnownFolders& known_folders();

// Reads the value of `key` (such as "XDG_DOWNLOAD_DIR") from the text of a user-dirs.dirs file:
// "$HOME/…" is joined to `home`, an absolute path is taken as it is, other lines are skipped.
// The last assignment wins.
std::optional<std::filesystem::path> parse_user_dirs(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);

// The absolute folders of a colon-separated XDG search path (XDG_DATA_DIRS, XDG_CONFIG_DIRS), in
// order; `fallback` when the value is unset or empty. Relative entries are ignored.
std::vector<std::filesystem::path> xdg_search_dirs(const char* value, std::vector<std::filesystem::path> fallback);

}  // namespace platform
