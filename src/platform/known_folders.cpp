#include "platform/known_folders.hpp"

#include <cerrno>
#include <cstdlib>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "platform/pipe.hpp"

namespace platform {
namespace {

namespace stdfs = std::filesystem;

// user-dirs.dirs is a small file; anything larger is not one.
constexpr std::size_t kUserDirsLimit = 64 * 1024;

std::optional<stdfs::path> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry{};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return stdfs::path(result->pw_dir);
}

bool is_plain_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

KnownFolders::KnownFolders() = default;
KnownFolders::KnownFolders(Env env) : env_(std::move(env)) {}

std::optional<std::string> KnownFolders::env(const std::string& name) const {
  if (env_) {
    const auto it = env_->find(name);
    if (it == env_->end()) return std::nullopt;
    return it->second;
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<stdfs::path> KnownFolders::absolute_env(const std::string& name) const {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return stdfs::path(*value);
}

std::optional<stdfs::path> KnownFolders::home() const {
  if (auto home = absolute_env("HOME")) return home;
  if (!env_) return passwd_home();
  return std::nullopt;
}

std::optional<stdfs::path> KnownFolders::downloads() const {
  const auto profile = home();
  if (!profile) return std::nullopt;
  if (const auto config = get(KnownFolder::RoamingAppData)) {
    auto text = base::fs::read_file(*config / "user-dirs.dirs", kUserDirsLimit);
    if (text) {
      if (auto dir = parse_user_dirs(*text, "XDG_DOWNLOAD_DIR", *profile)) return dir;
    }
  }
  if (auto dir = absolute_env("XDG_DOWNLOAD_DIR")) return dir;
  return *profile / "Downloads";
}

std::optional<stdfs::path> KnownFolders::runtime_dir() const {
  // One rule for the per-user runtime folder, shared with the pipe stand-in.
  if (auto xdg = absolute_env("XDG_RUNTIME_DIR")) {
    if (auto dir = pipe::runtime_dir_from(xdg->string())) return *dir;
  }
  const auto profile = home();
  if (!profile) return std::nullopt;
  if (auto dir = pipe::runtime_dir_from(std::nullopt, *profile)) return *dir;
  return std::nullopt;
}

std::optional<stdfs::path> KnownFolders::get(KnownFolder folder) const {
  switch (folder) {
    case KnownFolder::Profile:
      return home();
    case KnownFolder::RoamingAppData:
      if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
      if (auto h = home()) return *h / ".config";
      return std::nullopt;
    case KnownFolder::LocalAppData:
      if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
      if (auto h = home()) return *h / ".local" / "share";
      return std::nullopt;
    case KnownFolder::Downloads:
      return downloads();
    case KnownFolder::RuntimeDir:
      return runtime_dir();
  }
  return std::nullopt;
}

std::expected<stdfs::path, std::string> KnownFolders::app_folder(
    KnownFolder base, std::string_view identifier) const {
  if (!is_plain_folder_name(identifier)) return std::unexpected(std::string(kUnknownPath));
  auto dir = get(base);
  if (!dir) return std::unexpected(std::string(kUnknownPath));
  return *dir / std::string(identifier);
}

std::expected<stdfs::path, std::string> KnownFolders::app_data_dir(
    std::string_view identifier) const {
  return app_folder(KnownFolder::RoamingAppData, identifier);
}

std::expected<stdfs::path, std::string> KnownFolders::app_local_data_dir(
    std::string_view identifier) const {
  return app_folder(KnownFolder::LocalAppData, identifier);
}

std::expected<stdfs::path, std::string> KnownFolders::app_log_dir(
    std::string_view identifier) const {
  auto dir = app_local_data_dir(identifier);
  if (!dir) return dir;
  return *dir / "logs";
}

const KnownFolders& known_folders() {
  static const KnownFolders instance;
  return instance;
}

std::optional<stdfs::path> parse_user_dirs(std::string_view text, std::string_view key,
                                           const stdfs::path& home) {
  std::optional<stdfs::path> found;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

    auto skip_blanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    skip_blanks();
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);

    bool relative = false;
    if (line.starts_with("$HOME")) {
      line.remove_prefix(5);
      relative = true;
      if (line.starts_with('/')) line.remove_prefix(1);
      else if (!line.starts_with('"')) continue;  // "$HOMEX" is no reference to $HOME
    } else if (!line.starts_with('/')) {
      continue;
    }
    std::string value;
    for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value.push_back(line[i]);
    }
    if (relative) {
      found = value.empty() ? home : home / value;
    } else {
      found = stdfs::path(value);
    }
  }
  return found;
}

std::vector<std::filesystem::path> xdg_search_dirs(const char* value, std::vector<std::filesystem::path> fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  std::vector<std::filesystem::path> out;
  std::string_view text(value);
  while (!text.empty()) {
    const auto colon = text.find(':');
    std::filesystem::path dir(std::string(text.substr(0, colon)));
    if (dir.is_absolute()) out.push_back(std::move(dir));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace platform
