#include "app_lib/companion_core/runtime_claude_sign_in.hpp"

#include <cstdlib>
#include <set>

#include "app_lib/companion_core/runtime_claude_auth.hpp"
#include "app_lib/companion_core/runtime_claude_refresh.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/record.hpp"
#include "base/net/http.hpp"
#include "base/text/utf8.hpp"

extern char** environ;

namespace app_lib::companion_core::runtime_claude_auth {

constexpr auto json_record(const AuthStatus*) {
  using T = AuthStatus;
  namespace j = base::json;
  return j::record<T>("AuthStatus", j::field<&T::logged_in>("loggedIn"), j::field<&T::auth_method>("authMethod"),
                      j::field<&T::api_provider>("apiProvider"),
                      j::field<&T::config_directory>("configDirectory"), j::field<&T::email>("email"),
                      j::field<&T::org_name>("orgName"), j::field<&T::subscription_type>("subscriptionType"));
}

namespace {

namespace fs = std::filesystem;

std::optional<std::string> sign_in_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool has_visible_text(const std::optional<std::string>& text) {
  return text && !base::text::trim_white_space(*text).empty();
}

std::optional<std::string> detail_of(const std::optional<std::string>& text) {
  return has_visible_text(text) ? text : std::nullopt;
}

std::optional<bool> verdict_flag(Verdict verdict) {
  if (verdict == Verdict::SignedIn) return true;
  if (verdict == Verdict::SignedOut) return false;
  return std::nullopt;
}

}  // namespace

bool is_scrubbed_claude_variable(std::string_view name) {
  for (std::string_view entry : kScrubbedClaudeVariables) {
    const std::size_t star = entry.find('*');
    if (star == std::string_view::npos) {
      if (name == entry) return true;
      continue;
    }
    const std::string_view before = entry.substr(0, star);
    const std::string_view after = entry.substr(star + 1);
    if (name.size() > before.size() + after.size() && name.starts_with(before) && name.ends_with(after)) return true;
  }
  return false;
}

void apply_claude_config_dir(base::process::Command& command, const std::optional<fs::path>& folder) {
  if (!folder) return;
  command.set_env("CLAUDE_CONFIG_DIR", folder->string());
  std::set<std::string> names;
  for (std::string_view entry : kScrubbedClaudeVariables)
    if (entry.find('*') == std::string_view::npos) names.emplace(entry);
  for (char** e = environ; e && *e; ++e) {
    std::string_view pair(*e);
    const std::string_view name = pair.substr(0, pair.find('='));
    if (!name.empty() && base::text::is_valid_utf8(name) && is_scrubbed_claude_variable(name)) names.emplace(name);
  }
  for (const auto& name : names) command.remove_env(name);
}

ClaudeAuthEnv claude_auth_env(const std::optional<fs::path>& folder) {
  if (folder) return ClaudeAuthEnv{std::nullopt, base::text::decode_utf8_lossy(folder->native()), std::nullopt};
  return ClaudeAuthEnv{sign_in_variable("CLAUDE_CODE_OAUTH_TOKEN"), sign_in_variable("CLAUDE_CONFIG_DIR"),
                       sign_in_variable("CLAUDE_SECURESTORAGE_CONFIG_DIR")};
}

fs::path credentials_path(const fs::path& home, const ClaudeAuthEnv& env,
                          const std::optional<std::string>& status_config_directory) {
  std::string folder;
  if (env.secure_storage_dir) folder = *env.secure_storage_dir;
  else if (env.config_dir && !env.config_dir->empty()) folder = *env.config_dir;
  else if (status_config_directory && !status_config_directory->empty()) folder = *status_config_directory;
  const fs::path base = folder.empty() ? home / ".claude" : fs::path(folder);
  return base / ".credentials.json";
}

std::optional<fs::path> claude_home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr) return fs::path(value);
  }
  return std::nullopt;
}

std::optional<AuthStatus> parse_auth_status(std::string_view text) {
  const std::string_view trimmed = base::text::trim_white_space_start(text);
  if (!trimmed.starts_with('{')) return std::nullopt;
  auto status = base::json::read_text<AuthStatus>(text);
  if (!status) return std::nullopt;
  return std::move(*status);
}

boost::asio::awaitable<std::optional<AccountToken>> find_claude_token(ClaudeAuthEnv env, AuthStatus status,
                                                                      ClaudeAuthSettings settings,
                                                                      base::async::Clock& clock) {
  if (has_visible_text(env.oauth_token)) co_return AccountToken{*env.oauth_token, false};
  if (status.auth_method != settings.subscription_auth_method) co_return std::nullopt;
  auto home = claude_home_folder();
  if (!home) co_return std::nullopt;
  const fs::path path = credentials_path(*home, env, status.config_directory);
  std::optional<ClaudeAccessToken> read;
  try {
    auto read_file = [path, &clock] { return read_claude_credentials(std::nullopt, path, &clock); };
    auto reading = base::async::run_blocking(std::move(read_file));
    read = co_await std::move(reading);
  } catch (...) {
    co_return std::nullopt;
  }
  if (!read) co_return std::nullopt;
  co_return AccountToken{std::move(read->access_token), read->expired_with_refresh};
}

boost::asio::awaitable<Verdict> validate_oauth_token(std::string token, ClaudeAuthSettings settings) {
  base::net::Headers headers{{"Authorization", "Bearer " + token},
                             {"Content-Type", "application/json"},
                             {"User-Agent", "korvel-desktop"}};
  base::net::RequestOptions options;
  options.timeout = std::chrono::milliseconds(3000);
  options.max_redirects = 0;
  options.tls = settings.tls;
  auto response = co_await base::net::request("POST", settings.validation_url, std::move(headers), {}, options);
  if (!response) co_return Verdict::Unknown;
  if (response->status >= 200 && response->status < 300) co_return Verdict::SignedIn;
  if (response->status == 401) co_return Verdict::SignedOut;
  co_return Verdict::Unknown;
}

boost::asio::awaitable<SignInCheck> verify_claude_sign_in(AuthStatus status, std::string executable,
                                                          std::string search_list,
                                                          std::optional<fs::path> config_folder,
                                                          ClaudeAuthSettings settings, base::async::Clock& clock) {
  SignInCheck check;
  if (status.logged_in) {
    check.email = detail_of(status.email);
    check.org_name = detail_of(status.org_name);
    check.subscription_type = detail_of(status.subscription_type);
  }
  const bool eligible = status.logged_in && status.auth_method == settings.subscription_auth_method &&
                        (!status.api_provider || *status.api_provider == "firstParty");
  if (!eligible) {
    check.logged_in = status.logged_in;
    co_return check;
  }
  ClaudeAuthEnv env = claude_auth_env(config_folder);
  auto token = co_await find_claude_token(env, status, settings, clock);
  if (!token) {
    check.logged_in = status.logged_in;
    co_return check;
  }
  Verdict verdict = co_await validate_oauth_token(token->token, settings);
  if (verdict == Verdict::SignedOut && token->renewable) {
    auto refreshing = runtime_claude_refresh::refresh_claude_token(executable, search_list, config_folder, env, status,
                                                                   token->token, settings, clock);
    auto outcome = co_await std::move(refreshing);
    using Kind = runtime_claude_refresh::RefreshOutcome::Kind;
    if (outcome.kind == Kind::NewToken) verdict = co_await validate_oauth_token(std::move(outcome.token), settings);
    else if (outcome.kind == Kind::SignedOut) verdict = Verdict::SignedOut;
    else verdict = Verdict::Unknown;
  }
  check.logged_in = verdict_flag(verdict);
  check.auth_verified = verdict_flag(verdict);
  co_return check;
}

}  // namespace app_lib::companion_core::runtime_claude_auth
