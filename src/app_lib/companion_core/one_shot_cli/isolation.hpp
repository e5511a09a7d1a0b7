#pragma once
// Private run folders of one-off agent runs: made fresh in this user's private root inside the
// temporary folder (itself 0700 and this user's, so no other user can read, plant or swap
// anything there), and swept from that root when a killed run left one behind. The shared
// temporary folder itself is never swept: what others keep there is theirs.
#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>

#include "app_lib/companion_core/one_shot_cli/codex_auth.hpp"

namespace app_lib::companion_core::one_shot_cli::isolation {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::one_shot_cli::isolation";

// The folder name prefixes of the runs that use private folders.
inline constexpr std::string_view kDictationPolishPrefix = "korvel-dictation-polish-";
inline constexpr std::string_view kCaptureCodexPrefix = "korvel-capture-codex-";
inline constexpr std::string_view kCaptureOpenCodePrefix = "korvel-capture-opencode-";
inline constexpr std::string_view kMemoryCodexPrefix = "korvel-memory-codex-";
inline constexpr std::array<std::string_view, 4> kRunFolderPrefixes{kDictationPolishPrefix, kCaptureCodexPrefix,
                                                                    kCaptureOpenCodePrefix, kMemoryCodexPrefix};

// Folders older than this (since their last change) are leftovers.
inline constexpr std::chrono::seconds kLeftoverAge{1800};

// The per-user private root of run folders: "korvel-runs-<effective uid>" in the system's
// temporary folder (`temp`), created 0700 when missing; it must be a real folder (not a link)
// owned by this user, and its mode is set to 0700. Error: "<path> is a link", "<path> belongs to
// another user", ... or the system's text.
inline constexpr std::string_view kPrivateRootPrefix = "korvel-runs-";
std::expected<std::filesystem::path, std::string> private_temp_root_in(const std::filesystem::path& temp);
// The same in the system's temporary folder.
std::expected<std::filesystem::path, std::string> private_temp_root();

// A new folder named `prefix` and six random characters inside `parent` (the private root by
// default), mode 0700. Error: the system's text.
std::expected<std::filesystem::path, std::string> make_private_run_dir(std::string_view prefix,
                                                                      const std::filesystem::path& parent);
std::expected<std::filesystem::path, std::string> make_private_run_dir(std::string_view prefix);

// Removes, from the private root, every real folder of this user (never a file or a link,
// nothing a link points to, nothing another user owns) whose name begins with one of the prefixes
// and which was last changed more than 1,799 whole seconds ago; a time in the future spares it.
// Every failure is silent. Logs "Removed {} leftover private run directories" at info when it
// removed any.
void sweep_leftover_run_dirs();

// The same in `folder` with `now` as the current time; returns how many were removed.
std::size_t sweep_leftover_run_dirs_in(const std::filesystem::path& folder,
                                       std::filesystem::file_time_type now);

// ---- private run folders of the one-off agent runs ----

enum class PrivateRunPurpose { DictationPolish, CaptureCodex, CaptureOpenCode, MemoryCodex };
std::string_view prefix_of(PrivateRunPurpose purpose);

inline constexpr std::string_view kCreateRunDirFailed = "create private run directory";

// One private run folder and what was lent to it. Giving it up (destruction, on every path out
// of the run, cancellation included) releases it once: a Codex sign-in the run refreshed is
// handed back, then the folder goes with everything in it (failures ignored).
class PrivateRunDir {
 public:
  explicit PrivateRunDir(std::filesystem::path path) : path_(std::move(path)) {}
  PrivateRunDir(PrivateRunDir&& other) noexcept;
  PrivateRunDir& operator=(PrivateRunDir&& other) noexcept;
  PrivateRunDir(const PrivateRunDir&) = delete;
  PrivateRunDir& operator=(const PrivateRunDir&) = delete;
  ~PrivateRunDir() { release(); }

  const std::filesystem::path& path() const { return path_; }
  const std::optional<codex_auth::CodexSignInCopy>& codex_sign_in() const { return codex_sign_in_; }
  // The user's Codex sign-in copied into `private_home` (an existing folder inside this one).
  std::expected<void, std::string> copy_codex_sign_in(const std::filesystem::path& private_home) {
    return codex_auth::copy_codex_sign_in(codex_sign_in_, private_home);
  }
  // Hands back and removes now; later calls and the destructor do nothing.
  void release() noexcept;

 private:
  std::filesystem::path path_;  // empty once released
  std::optional<codex_auth::CodexSignInCopy> codex_sign_in_;
};

// A new folder named the purpose's prefix and a random UUID, mode 0700, created without parents
// and never reused (an existing name fails). `parent`: the private root when empty.
// Error: "create private run directory".
std::expected<PrivateRunDir, std::string> create_private_run_dir(PrivateRunPurpose purpose,
                                                                 const std::filesystem::path& parent = {});

}  // namespace app_lib::companion_core::one_shot_cli::isolation
