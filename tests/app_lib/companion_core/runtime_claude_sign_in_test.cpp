#include "app_lib/companion_core/runtime_claude_sign_in.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_lib/companion_core/runtime_claude_refresh.hpp"
#include "base/async/test_loop.hpp"
#include "peers/agent_script.hpp"
#include "peers/fake_claude_vendor.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::runtime_claude_auth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ClaudeChildEnvironment, ScrubsOtherAccountsAndProviders) {
  ScopedEnv env;
  env.set("CLAUDE_CODE_USE_BEDROCK", "1");
  env.set("CLAUDE_CODE_SKIP_VERTEX_AUTH", "1");
  env.set("CLAUDE_CODE_USE_", "1");
  env.set("CLAUDE_CODE_SKIP__AUTH", "1");
  env.set("claude_code_use_vertex", "1");
  for (auto name : {"CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
                    "CLAUDE_SECURESTORAGE_CONFIG_DIR"})
    env.set(name, nullptr);

  base::process::Command untouched({"claude"});
  apply_claude_config_dir(untouched, std::nullopt);
  EXPECT_TRUE(untouched.env_changes.empty());

  base::process::Command cmd({"claude"});
  apply_claude_config_dir(cmd, fs::path("/logins/a"));
  std::map<std::string, std::optional<std::string>> expected{
      {"CLAUDE_CONFIG_DIR", "/logins/a"},     {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt},
      {"ANTHROPIC_API_KEY", std::nullopt},    {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
      {"ANTHROPIC_BASE_URL", std::nullopt},   {"CLAUDE_SECURESTORAGE_CONFIG_DIR", std::nullopt},
      {"CLAUDE_CODE_USE_BEDROCK", std::nullopt}, {"CLAUDE_CODE_SKIP_VERTEX_AUTH", std::nullopt}};
  EXPECT_EQ(cmd.env_changes, expected);
}

TEST(ClaudeChildEnvironment, CredentialsPathAndSnapshot) {
  const fs::path home = "/home/u";
  struct Case {
    ClaudeAuthEnv env;
    std::optional<std::string> status_dir;
    fs::path expected;
  };
  const Case cases[] = {
      {{std::nullopt, "/cfg", ""}, std::nullopt, home / ".claude/.credentials.json"},  // empty secure dir wins
      {{std::nullopt, "/cfg", "/secure"}, "/status", "/secure/.credentials.json"},
      {{std::nullopt, "/login", std::nullopt}, "/other", "/login/.credentials.json"},
      {{std::nullopt, "", std::nullopt}, "/status", "/status/.credentials.json"},
      {{std::nullopt, std::nullopt, std::nullopt}, "", home / ".claude/.credentials.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(credentials_path(home, c.env, c.status_dir), c.expected);

  ScopedEnv env;
  env.set("CLAUDE_CODE_OAUTH_TOKEN", "tok");
  env.set("CLAUDE_CONFIG_DIR", "/cfg");
  env.set("CLAUDE_SECURESTORAGE_CONFIG_DIR", nullptr);
  auto defaults = claude_auth_env(std::nullopt);
  EXPECT_EQ(defaults.oauth_token, "tok");
  EXPECT_EQ(defaults.config_dir, "/cfg");
  EXPECT_FALSE(defaults.secure_storage_dir);
  auto saved = claude_auth_env(fs::path("/logins/a"));
  EXPECT_FALSE(saved.oauth_token);  // a saved login never uses the environment's token
  EXPECT_EQ(saved.config_dir, "/logins/a");
}

TEST(ClaudeAuthStatus, Reading) {
  auto full = parse_auth_status(R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":null,"email":"a@b"} )");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->logged_in);
  EXPECT_EQ(full->auth_method, "claude.ai");
  EXPECT_FALSE(full->api_provider);
  EXPECT_FALSE(parse_auth_status(R"({"authMethod":"x"})"));
  EXPECT_FALSE(parse_auth_status(R"({"loggedIn":"yes"})"));
  EXPECT_FALSE(parse_auth_status(R"({"loggedIn":true,"email":3})"));
  EXPECT_FALSE(parse_auth_status(R"({"loggedIn":true} trailing)"));
  EXPECT_FALSE(parse_auth_status(R"([true])"));
}

// A saved login's folder with its credentials, a fake `claude` and the vendor.
class SignInCheckTest : public ::testing::Test {
 protected:
  void credentials(const std::string& token, std::int64_t expires_at, const std::string& refresh = "r") {
    std::ofstream(login / ".credentials.json")
        << nlohmann::json{{"claudeAiOauth", {{"accessToken", token}, {"expiresAt", expires_at}, {"refreshToken", refresh}}}}
               .dump();
  }
  // The fake program: `auth status` prints `status_json` and exits with `status_exit`; the probe
  // records what it was given and then runs `probe_action`.
  void fake_claude(const std::string& status_json, int status_exit, const std::string& probe_action) {
    const std::string rec = peers::shell_quote(record.path().string());
    program = peers::write_agent_script(bin.path(), "claude",
                                        "if [ \"$1\" = auth ]; then printf '%s\\n' " + peers::shell_quote(status_json) +
                                            "; exit " + std::to_string(status_exit) + "; fi\n"
                                            "printf '%s\\n' \"$@\" > " + rec + "/args\n"
                                            "pwd > " + rec + "/cwd\n"
                                            "env > " + rec + "/env\n"
                                            "IFS= read -r line; printf '%s' \"$line\" > " + rec + "/request\n" +
                                            probe_action);
  }
  std::string new_credentials_action(const std::string& token) {
    const std::string text =
        nlohmann::json{{"claudeAiOauth", {{"accessToken", token}, {"expiresAt", kFuture}, {"refreshToken", "r2"}}}}
            .dump();
    const std::string file = peers::shell_quote((login / ".credentials.json").string());
    return "printf '%s' " + peers::shell_quote(text) + " > " + file + ".next && mv " + file + ".next " + file +
           "\ncat > /dev/null\n";
  }

  SignInCheck check(AuthStatus status) {
    ClaudeAuthSettings settings;
    settings.validation_url = vendor.validation_url();
    auto task = loop.spawn(verify_claude_sign_in(std::move(status), program.string(),
                                                 bin.path().string() + ":/usr/bin:/bin", login, settings, loop.clock()));
    // Real events drive the run; the clock moves only across the probe's 250 ms pauses.
    const auto bound = std::chrono::steady_clock::now() + peers::kWaitTimeout;
    while (!task.done()) {
      if (std::chrono::steady_clock::now() > bound) throw peers::WaitTimeout("sign-in check did not finish");
      loop.io().restart();
      loop.io().run_one_for(20ms);
      auto next = loop.clock().next_deadline();
      if (!task.done() && next && *next <= loop.clock().now() + runtime_claude_refresh::kProbeInterval)
        loop.advance(runtime_claude_refresh::kProbeInterval);
    }
    return task.get();
  }

  static AuthStatus subscription() {
    AuthStatus s;
    s.logged_in = true;
    s.auth_method = "claude.ai";
    s.email = "me@example.com";
    s.org_name = " \t";
    s.subscription_type = "max";
    return s;
  }

  static constexpr std::int64_t kPast = 1000;
  static constexpr std::int64_t kFuture = 9'999'999'999'999;
  base::async::TestLoop loop;
  peers::TempDir bin, record, login_dir;
  fs::path login = login_dir.path();
  fs::path program = bin / "claude";
  peers::FakeClaudeVendor vendor;
};

TEST_F(SignInCheckTest, VendorVerdicts) {
  struct Case {
    const char* name;
    unsigned status;
    std::optional<bool> verdict;
  };
  const Case cases[] = {{"accepted", 200, true}, {"refused", 401, false}, {"unavailable", 503, std::nullopt}};
  fake_claude("{}", 0, "exit 0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    credentials("tok-" + std::string(c.name), kFuture);
    vendor.answer("tok-" + std::string(c.name), c.status);
    SignInCheck got = check(subscription());
    EXPECT_EQ(got, (SignInCheck{c.verdict, c.verdict, "me@example.com", std::nullopt, "max"}));
  }
  EXPECT_FALSE(fs::exists(record / "args"));  // no refresh for a token that has not expired
  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-accepted");
  EXPECT_EQ(requests[0].header("User-Agent"), "korvel-desktop");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(SignInCheckTest, IneligibleOrTokenlessAccountsAreNotAsked) {
  fake_claude("{}", 0, "exit 0");
  AuthStatus bedrock = subscription();
  bedrock.api_provider = "bedrock";
  EXPECT_EQ(check(bedrock), (SignInCheck{true, std::nullopt, "me@example.com", std::nullopt, "max"}));
  AuthStatus signed_out = subscription();
  signed_out.logged_in = false;
  EXPECT_EQ(check(signed_out), (SignInCheck{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // No credentials file: signed in as Claude Code says, unverified.
  EXPECT_EQ(check(subscription()), (SignInCheck{true, std::nullopt, "me@example.com", std::nullopt, "max"}));
  std::ofstream(login / ".credentials.json") << std::string(1'048'577, ' ');
  EXPECT_EQ(check(subscription()).auth_verified, std::nullopt);
  EXPECT_TRUE(vendor.asked().empty());
}

TEST_F(SignInCheckTest, ARefusedExpiredTokenIsRenewedByClaudeCodeAndAskedAgain) {
  credentials("old", kPast);
  vendor.answer("old", 401);
  vendor.answer("new", 200);
  fake_claude("{}", 0, new_credentials_action("new"));
  EXPECT_EQ(check(subscription()), (SignInCheck{true, true, "me@example.com", std::nullopt, "max"}));
  EXPECT_EQ(vendor.asked(), (std::vector<std::string>{"old", "new"}));

  std::vector<std::string> args{"--print", "--input-format", "stream-json", "--output-format", "stream-json",
                                "--verbose", "--no-session-persistence", "--strict-mcp-config", "--mcp-config",
                                R"({"mcpServers":{}})", "--settings", R"({"disableAllHooks":true,"enabledPlugins":{}})",
                                "--setting-sources", "", "--tools", "", "--disable-slash-commands", "--no-chrome"};
  std::string joined;
  for (const auto& a : args) joined += a + "\n";
  EXPECT_EQ(read_file(record / "args"), joined);
  EXPECT_EQ(read_file(record / "request"), std::string(runtime_claude_refresh::kInitializeRequest));
  EXPECT_EQ(runtime_claude_refresh::kInitializeRequest.size() + 1, 95u);
  const std::string env = read_file(record / "env");
  EXPECT_NE(env.find("CLAUDE_CONFIG_DIR=" + login.string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n"), std::string::npos);
  EXPECT_EQ(env.find("\nCLAUDECODE="), std::string::npos);
  // The probe ran in a private folder that is gone now.
  std::string cwd = read_file(record / "cwd");
  cwd.pop_back();
  EXPECT_TRUE(fs::path(cwd).filename().string().starts_with("korvel-auth-"));
  EXPECT_FALSE(fs::exists(cwd));
}

TEST_F(SignInCheckTest, WithoutANewTokenTheSecondStatusDecides) {
  struct Case {
    const char* name;
    std::string status_json;
    int exit_code;
    std::optional<bool> verdict;
  };
  const Case cases[] = {
      {"signed out, whatever the exit code", R"({"loggedIn":false})", 1, false},
      {"still signed in", R"({"loggedIn":true})", 0, std::nullopt},
      {"not JSON", "Logged in", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    credentials("old", kPast);
    vendor.answer("old", 401);
    fake_claude(c.status_json, c.exit_code, "exit 0");  // the probe ends without a new token
    EXPECT_EQ(check(subscription()), (SignInCheck{c.verdict, c.verdict, "me@example.com", std::nullopt, "max"}));
  }
  // Expired but without a refresh token: not renewable, refused outright.
  fs::remove(record / "args");
  credentials("old", kPast, "");
  EXPECT_EQ(check(subscription()).auth_verified, false);
  EXPECT_FALSE(fs::exists(record / "args"));
}

}  // namespace
}  // namespace app_lib::companion_core::runtime_claude_auth
