#pragma once
// The user's Codex sign-in lent to a one-off Codex run: copied into the run's private Codex home
// before the run, and handed back afterwards when Codex refreshed it during the run, but only
// when the user's own file still holds exactly what was copied (a sign-in the user changed
// meanwhile always wins).
//
// Everything here is synchronous file work on the calling thread; it takes no lock.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::companion_core::one_shot_cli::codex_auth {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::one_shot_cli::codex_auth";
inline constexpr std::string_view kCopyFailed = "copy Codex authentication";
// The sign-in files, in copy order.
inline constexpr std::string_view kSignInFiles[] = {"auth.json", "credentials.json", "tokens.json"};

struct CodexSignInCopy {
  std::filesystem::path user_home;
  std::filesystem::path private_home;
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes as copied
};

// CODEX_HOME, else USERPROFILE/.codex, else HOME/.codex; a variable counts when it is not blank
// (its value is used untrimmed). Nothing when none counts.
std::optional<std::filesystem::path> user_codex_home();

// Records a new copy in `slot` (replacing any earlier one) and copies each sign-in file present
// in the user's home into `private_home` (which exists): created exclusively, never through a
// link, mode 0600. Nothing to do without a user home. Error: "copy Codex authentication"; the
// copies made so far stay on disk and in the record.
std::expected<void, std::string> copy_codex_sign_in(std::optional<CodexSignInCopy>& slot,
                                                    const std::filesystem::path& private_home);

// For each copied file that the run rewrote with a complete JSON document, while the user's file
// still holds the copied bytes: the new bytes replace the user's file (a link's target when it is
// a link) through an exclusive temporary sibling, flushed and renamed, keeping the file's mode.
// Reports only through log lines.
void hand_back_sign_in(const CodexSignInCopy& copy);

}  // namespace app_lib::companion_core::one_shot_cli::codex_auth
