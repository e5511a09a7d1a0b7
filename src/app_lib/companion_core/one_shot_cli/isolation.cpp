#include "app_lib/companion_core/one_shot_cli/isolation.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs/private_file.hpp"
#include "base/log.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::one_shot_cli::isolation {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> make_private_run_dir(std::string_view prefix, const fs::path& parent) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(base::process::os_error_text(errno));
  return fs::path(pattern);
}

std::expected<fs::path, std::string> private_temp_root_in(const fs::path& temp) {
  const fs::path root = temp / fmt::format("{}{}", kPrivateRootPrefix, ::geteuid());
  if (auto made = base::fs::ensure_private_folder(root); !made) return std::unexpected(made.error());
  return root;
}

std::expected<fs::path, std::string> private_temp_root() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(base::process::os_error_text(ec.value()));
  return private_temp_root_in(temp);
}

std::expected<fs::path, std::string> make_private_run_dir(std::string_view prefix) {
  auto root = private_temp_root();
  if (!root) return std::unexpected(root.error());
  return make_private_run_dir(prefix, *root);
}

std::size_t sweep_leftover_run_dirs_in(const fs::path& folder, fs::file_time_type now) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = base::text::decode_utf8_lossy(it->path().filename().native());
    bool ours = false;
    for (std::string_view prefix : kRunFolderPrefixes) ours = ours || name.starts_with(prefix);
    if (!ours) continue;
    // The entry itself, never what a link points to.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code time_ec;
    const auto changed = fs::last_write_time(it->path(), time_ec);  // a real folder: no link followed
    if (time_ec || changed > now) continue;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - changed);
    if (age.count() <= kLeftoverAge.count() - 1) continue;
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
    if (!remove_ec) ++removed;
  }
  return removed;
}

void sweep_leftover_run_dirs() {
  auto root = private_temp_root();
  if (!root) return;
  const std::size_t removed = sweep_leftover_run_dirs_in(*root, fs::file_time_type::clock::now());
  if (removed > 0) base::log::info(kLogTarget, "Removed {} leftover private run directories", removed);
}

std::string_view prefix_of(PrivateRunPurpose purpose) {
  switch (purpose) {
    case PrivateRunPurpose::DictationPolish: return kDictationPolishPrefix;
    case PrivateRunPurpose::CaptureCodex: return kCaptureCodexPrefix;
    case PrivateRunPurpose::CaptureOpenCode: return kCaptureOpenCodePrefix;
    case PrivateRunPurpose::MemoryCodex: return kMemoryCodexPrefix;
  }
  return kMemoryCodexPrefix;
}

PrivateRunDir::PrivateRunDir(PrivateRunDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), codex_sign_in_(std::exchange(other.codex_sign_in_, std::nullopt)) {}

PrivateRunDir& PrivateRunDir::operator=(PrivateRunDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    codex_sign_in_ = std::exchange(other.codex_sign_in_, std::nullopt);
  }
  return *this;
}

void PrivateRunDir::release() noexcept {
  if (path_.empty()) return;
  try {
    if (codex_sign_in_) codex_auth::hand_back_sign_in(*codex_sign_in_);
  } catch (...) {
    // The folder still goes: nothing of the user's was changed by a failed hand-back.
  }
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
  codex_sign_in_.reset();
}

std::expected<PrivateRunDir, std::string> create_private_run_dir(PrivateRunPurpose purpose, const fs::path& parent) {
  const std::unexpected<std::string> failed{std::string(kCreateRunDirFailed)};
  fs::path folder = parent;
  if (folder.empty()) {
    auto root = private_temp_root();
    if (!root) return failed;
    folder = std::move(*root);
  }
  auto uuid = base::text::random_uuid();
  if (!uuid) return failed;
  fs::path path = folder / (std::string(prefix_of(purpose)) + uuid->canonical());
  if (::mkdir(path.c_str(), 0700) != 0) return failed;
  return PrivateRunDir(std::move(path));
}

}  // namespace app_lib::companion_core::one_shot_cli::isolation
