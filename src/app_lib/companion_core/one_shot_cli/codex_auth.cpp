#include "app_lib/companion_core/one_shot_cli/codex_auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::one_shot_cli::codex_auth {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSignInBytes = 16 * 1024 * 1024;

std::optional<std::string> counted_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (base::text::trim_white_space(base::text::decode_utf8_lossy(text)).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> read_whole(const fs::path& path) {
  auto bytes = base::fs::read_file(path, kMaxSignInBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Writes `bytes` over `target` through an exclusive temporary sibling; the system's error text.
std::expected<void, std::string> replace_keeping_mode(const fs::path& target, std::string_view bytes) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(base::process::os_error_text(errno));
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::unexpected(base::process::os_error_text(uuid.error()));
  const fs::path temp =
      target.parent_path() / fmt::format(".{}.korvel-{}.tmp", target.filename().string(), uuid->canonical());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::process::os_error_text(errno));
  int err = 0;
  if (::fchmod(fd, st.st_mode & 07777) != 0 || !base::fs::write_all(fd, bytes) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(base::process::os_error_text(err));
  }
  return {};
}

}  // namespace

std::optional<fs::path> user_codex_home() {
  if (auto home = counted_env("CODEX_HOME")) return fs::path(*home);
  if (auto profile = counted_env("USERPROFILE")) return fs::path(*profile) / ".codex";
  if (auto home = counted_env("HOME")) return fs::path(*home) / ".codex";
  return std::nullopt;
}

std::expected<void, std::string> copy_codex_sign_in(std::optional<CodexSignInCopy>& slot,
                                                    const fs::path& private_home) {
  auto user_home = user_codex_home();
  if (!user_home) return {};
  slot = CodexSignInCopy{*user_home, private_home, {}};
  for (std::string_view name : kSignInFiles) {
    const fs::path source = *user_home / name;
    std::error_code ec;
    if (!fs::exists(source, ec)) continue;
    auto bytes = read_whole(source);
    if (!bytes) return std::unexpected(std::string(kCopyFailed));
    const fs::path copy = private_home / name;
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(kCopyFailed));
    const bool written = base::fs::write_all(fd, *bytes);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) return std::unexpected(std::string(kCopyFailed));
    slot->files.emplace_back(std::string(name), std::move(*bytes));
  }
  return {};
}

void hand_back_sign_in(const CodexSignInCopy& copy) {
  for (const auto& [name, snapshot] : copy.files) {
    auto refreshed = read_whole(copy.private_home / name);
    if (!refreshed || *refreshed == snapshot) continue;
    if (!nlohmann::json::accept(*refreshed)) continue;
    const fs::path user_file = copy.user_home / name;
    auto current = read_whole(user_file);
    if (!current || *current != snapshot) {
      base::log::info(kLogTarget, "Codex sign-in changed outside a Korvel run; the user's own is kept");
      continue;
    }
    // A link stays a link: its target gets the new bytes.
    fs::path target = user_file;
    std::error_code ec;
    const bool is_link = fs::is_symlink(fs::symlink_status(user_file, ec));
    std::expected<void, std::string> done;
    if (ec) {
      done = std::unexpected(ec.message());
    } else if (is_link) {
      target = fs::canonical(user_file, ec);
      if (ec) done = std::unexpected(ec.message());
    }
    if (done) done = replace_keeping_mode(target, *refreshed);
    if (done) {
      base::log::info(kLogTarget, "Codex refreshed its sign-in during a Korvel run; handed back");
    } else {
      base::log::warn(kLogTarget, "Codex refreshed its sign-in during a Korvel run; hand back failed: {}",
                      done.error());
    }
  }
}

}  // namespace app_lib::companion_core::one_shot_cli::codex_auth
