#include "app_lib/companion_core/runtime_claude_auth.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::runtime_claude_auth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t kNowMs = 1'767'225'600'123;

class ClaudeCredentialsTest : public ::testing::Test {
 protected:
  ClaudeCredentialsTest() { clock.set_system_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs) + 456us)); }

  std::optional<ClaudeAccessToken> parse(const json& oauth) {
    return parse_claude_credentials(json{{"claudeAiOauth", oauth}}.dump(), &clock);
  }

  base::async::ManualClock clock;
  peers::TempDir dir{"korvel-claude-auth"};
};

TEST_F(ClaudeCredentialsTest, ExpiryAndRefresh) {
  struct Case {
    std::string name;
    json expires;  // null: absent
    json refresh;  // null: absent
    bool expired_with_refresh;
  };
  std::vector<Case> cases{
      {"expiry now with refresh", kNowMs, "r", true},
      {"expired with refresh", kNowMs - 1, "r", true},
      {"one millisecond ahead", kNowMs + 1, "r", false},
      {"expired without refresh", kNowMs - 1, nullptr, false},
      {"expired with empty refresh", kNowMs - 1, "", false},
      {"expired with refresh not a string", kNowMs - 1, 5, false},
      {"no expiry", nullptr, "r", false},
      {"negative expiry", -1, "r", false},
      {"fractional expiry", 1000.5, "r", false},
      {"integral float expiry", 1000.0, "r", false},
      {"text expiry", "1000", "r", false},
  };
  for (const auto& c : cases) {
    json oauth{{"accessToken", "access"}};
    if (!c.expires.is_null()) oauth["expiresAt"] = c.expires;
    if (!c.refresh.is_null()) oauth["refreshToken"] = c.refresh;
    auto token = parse(oauth);
    ASSERT_TRUE(token) << c.name;
    EXPECT_EQ(token->access_token, "access") << c.name;
    EXPECT_EQ(token->expired_with_refresh, c.expired_with_refresh) << c.name;
  }
}

TEST_F(ClaudeCredentialsTest, UnusableRecordsYieldNothing) {
  EXPECT_FALSE(parse_claude_credentials("not json", &clock));
  EXPECT_FALSE(parse_claude_credentials("[]", &clock));
  EXPECT_FALSE(parse_claude_credentials(R"({"other":{}})", &clock));
  EXPECT_FALSE(parse(json{{"expiresAt", 1}}));
  EXPECT_FALSE(parse(json{{"accessToken", 5}}));
  EXPECT_FALSE(parse(json{{"accessToken", ""}}));
  EXPECT_FALSE(parse(json{{"accessToken", " \t\n "}}));
  EXPECT_FALSE(parse_claude_credentials(R"({"claudeAiOauth":"x"})", &clock));

  // The token is returned as stored, surrounding blanks included.
  auto padded = parse(json{{"accessToken", " a "}});
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->access_token, " a ");

  // A wall clock before the epoch gives nothing.
  clock.set_system_now(std::chrono::system_clock::time_point(-1s));
  EXPECT_FALSE(parse(json{{"accessToken", "a"}}));
}

TEST_F(ClaudeCredentialsTest, ReadsTheGivenTextOrTheFileUpToOneMebibyte) {
  std::string record = json{{"claudeAiOauth", {{"accessToken", "from-file"}}}}.dump();
  auto path = dir / ".credentials.json";

  // Padded with spaces to exactly 1 MiB: read; one byte more: refused.
  std::string exact = record + std::string(kMaxCredentialsBytes - record.size(), ' ');
  std::ofstream(path, std::ios::binary) << exact;
  auto token = read_claude_credentials(std::nullopt, path, &clock);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token, "from-file");

  std::ofstream(path, std::ios::binary) << exact << ' ';
  EXPECT_FALSE(read_claude_credentials(std::nullopt, path, &clock));

  // A given text wins over the file.
  auto given = read_claude_credentials(json{{"claudeAiOauth", {{"accessToken", "given"}}}}.dump(), path, &clock);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->access_token, "given");

  EXPECT_FALSE(read_claude_credentials(std::nullopt, dir / "missing.json", &clock));
  EXPECT_FALSE(read_claude_credentials(std::nullopt, dir.path(), &clock));
}

}  // namespace
}  // namespace app_lib::companion_core::runtime_claude_auth
