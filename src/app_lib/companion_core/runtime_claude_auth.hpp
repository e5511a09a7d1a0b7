#pragma once
// Reading a Claude Code credentials record (`claudeAiOauth` with `accessToken`, `expiresAt`,
// `refreshToken`): whether a login still holds a usable access token. Every problem yields
// nothing; values are never logged or shown.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::runtime_claude_auth {

inline constexpr std::size_t kMaxCredentialsBytes = 1'048'576;

struct ClaudeAccessToken {
  std::string access_token;           // as stored
  bool expired_with_refresh = false;  // expired, and a refresh token is there to renew it
};

// Parses a record; `clock` gives the current wall time (null: the real clock).
std::optional<ClaudeAccessToken> parse_claude_credentials(std::string_view bytes,
                                                          const base::async::Clock* clock = nullptr);

// Parses `record` when given, else the file at `path` (at most kMaxCredentialsBytes; a longer or
// unreadable file yields nothing). Blocking: callers run it on the blocking pool.
std::optional<ClaudeAccessToken> read_claude_credentials(const std::optional<std::string>& record,
                                                         const std::filesystem::path& path,
                                                         const base::async::Clock* clock = nullptr);

}  // namespace app_lib::companion_core::runtime_claude_auth
