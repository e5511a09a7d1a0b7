#pragma once
// Claude Code's configuration folder, the scrubbed environment its children get, and the check
// of a subscription sign-in with the vendor: the account's OAuth token is found and validated;
// a refused, expired but renewable token is renewed by Claude Code itself and asked about again.
// Nothing here fails loudly, and no token or part of one is logged or shown.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/process/process.hpp"

namespace base::async {
class Clock;
}
namespace base::net {
class TlsContext;
}

namespace app_lib::companion_core::runtime_claude_auth {

// The environment names a Claude child must not inherit for another account or provider, in
// order; an entry with "*" is a pattern (the "*" stands for at least one character).
inline constexpr std::string_view kScrubbedClaudeVariables[] = {
    "CLAUDE_CODE_OAUTH_TOKEN",         "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
    "CLAUDE_SECURESTORAGE_CONFIG_DIR", "CLAUDE_CODE_USE_*", "CLAUDE_CODE_SKIP_*_AUTH"};

// Whether an environment name is one of the scrubbed ones (case-sensitive).
bool is_scrubbed_claude_variable(std::string_view name);

// Prepares a Claude Code child for a configuration folder: CLAUDE_CONFIG_DIR is the folder, and
// the five exact names plus every variable of this process matching a pattern are removed. No
// folder: the command is left as it is.
void apply_claude_config_dir(base::process::Command& command, const std::optional<std::filesystem::path>& folder);

// The sign-in settings the token lookup needs. A saved login has only its folder; the default
// account reads CLAUDE_CODE_OAUTH_TOKEN, CLAUDE_CONFIG_DIR and CLAUDE_SECURESTORAGE_CONFIG_DIR
// (unset or not valid text: absent).
struct ClaudeAuthEnv {
  std::optional<std::string> oauth_token;
  std::optional<std::string> config_dir;
  std::optional<std::string> secure_storage_dir;
};
ClaudeAuthEnv claude_auth_env(const std::optional<std::filesystem::path>& folder);

// <folder>/.credentials.json, the folder being the first of: secure_storage_dir (even empty),
// a non-empty config_dir, a non-empty status configDirectory, <home>/.claude; an empty choice
// means <home>/.claude.
std::filesystem::path credentials_path(const std::filesystem::path& home, const ClaudeAuthEnv& env,
                                       const std::optional<std::string>& status_config_directory);

// HOME, else USERPROFILE; nothing with neither.
std::optional<std::filesystem::path> claude_home_folder();

// The standard output of Claude Code's status command: one JSON object (members not listed are
// ignored, null counts as absent, a wrong type fails the reading).
struct AuthStatus {
  bool logged_in = false;
  std::optional<std::string> auth_method;
  std::optional<std::string> api_provider;
  std::optional<std::string> config_directory;
  std::optional<std::string> email;
  std::optional<std::string> org_name;
  std::optional<std::string> subscription_type;
};
std::optional<AuthStatus> parse_auth_status(std::string_view text);

// The sign-in result of one agent program; absent values are unknown.
struct SignInCheck {
  std::optional<bool> logged_in;
  std::optional<bool> auth_verified;
  std::optional<std::string> email;
  std::optional<std::string> org_name;
  std::optional<std::string> subscription_type;
  bool operator==(const SignInCheck&) const = default;
};

// What the vendor checks need to know; the defaults are the vendor's own.
struct ClaudeAuthSettings {
  // What Claude Code reports in authMethod for a subscription sign-in (the vendor's web domain).
  std::string subscription_auth_method = "claude.ai";
  // The vendor's OAuth validation endpoint.
  std::string validation_url = "https://api.anthropic.com/api/oauth/validate";
  std::shared_ptr<base::net::TlsContext> tls;  // null: the system trust store
};

struct AccountToken {
  std::string token;
  bool renewable = false;  // expired, with a refresh token
};

enum class Verdict { SignedIn, SignedOut, Unknown };

// The snapshot's token when it holds non-blank text (not renewable); else, for a subscription
// sign-in only, the token of the credentials file (read on the blocking pool).
boost::asio::awaitable<std::optional<AccountToken>> find_claude_token(ClaudeAuthEnv env, AuthStatus status,
                                                                      ClaudeAuthSettings settings,
                                                                      base::async::Clock& clock);

// POST to the validation endpoint with the token as bearer, no body, 3 s, no redirects:
// 2xx signed in, 401 signed out, anything else unknown.
boost::asio::awaitable<Verdict> validate_oauth_token(std::string token, ClaudeAuthSettings settings);

// The sign-in check of a status reading, with the vendor's verdict for an eligible account and
// one renewal through Claude Code of a refused renewable token.
boost::asio::awaitable<SignInCheck> verify_claude_sign_in(AuthStatus status, std::string executable,
                                                          std::string search_list,
                                                          std::optional<std::filesystem::path> config_folder,
                                                          ClaudeAuthSettings settings, base::async::Clock& clock);

}  // namespace app_lib::companion_core::runtime_claude_auth
