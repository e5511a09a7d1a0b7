#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace platform {

// The Windows known folders the program asks for, mapped to their XDG counterparts.
enum class KnownFolder {
  RoamingAppData,  // $XDG_CONFIG_HOME, else $HOME/.config
  LocalAppData,    // $XDG_DATA_HOME, else $HOME/.local/share
  Downloads,       // XDG_DOWNLOAD_DIR from user-dirs.dirs, else $HOME/Downloads
  Profile,         // $HOME
  RuntimeDir,      // $XDG_RUNTIME_DIR, else a 0700 folder under /tmp for this uid
};

// Resolves known folders from an environment. The default instance reads the process
// environment; tests build one over a map rooted in a temp folder.
class KnownFolders {
 public:
  using Env = std::map<std::string, std::string>;
  KnownFolders();                    // process environment
  explicit KnownFolders(Env env);    // fixed environment (tests)

  std::optional<std::filesystem::path> get(KnownFolder folder) const;

 private:
  std::optional<std::string> env(const std::string& name) const;
  std::optional<Env> env_;
};

// The process-wide instance (process environment).
const KnownFolders& known_folders();

}  // namespace platform
