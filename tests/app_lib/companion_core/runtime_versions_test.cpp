#include "app_lib/companion_core/runtime_versions.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/async/test_loop.hpp"
#include "peers/agent_script.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"

namespace app_lib::companion_core::runtime_versions {
namespace {

using namespace std::chrono_literals;

TEST(Versions, CompareExtractAndUpdate) {
  const std::tuple<const char*, const char*, std::strong_ordering> compared[] = {
      {"2.1", "2.1.0", std::strong_ordering::equal},
      {"10.0.0", "9.9.9", std::strong_ordering::greater},
      {"2.1.286.5", "2.1.286", std::strong_ordering::equal},
      {"2.1.x", "2.1.0", std::strong_ordering::equal},
      {"+1.2.3", "1.2.3", std::strong_ordering::equal},
      {"1.2.99999999999999999999", "1.2.0", std::strong_ordering::equal},
      {"1.2.3", "1.10.0", std::strong_ordering::less},
  };
  for (const auto& [a, b, order] : compared) EXPECT_EQ(compare_versions(a, b), order) << a << " vs " << b;

  const std::pair<const char*, std::optional<std::string>> extracted[] = {
      {"v1.2.3", "1.2.3"},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta.4", "1.2.3"},
      {"10.0.19045.1 then 2.0.1", "2.0.1"},
      {"01.02.03", "01.02.03"},
      {"1.2.123456789012345678901", std::nullopt},
      {"codex-cli 0.46.0", "0.46.0"},
  };
  for (const auto& [text, version] : extracted) EXPECT_EQ(extract_version(text), version) << text;

  EXPECT_TRUE(update_available("2.0.14 (Claude Code)", "2.0.15"));
  EXPECT_FALSE(update_available("2.0.14 (Claude Code)", "2.0.14"));
  EXPECT_FALSE(update_available("2.0.14 (Claude Code)", std::nullopt));
  EXPECT_FALSE(update_available("", "2.0.15"));
}

TEST(Versions, GithubReleaseForms) {
  EXPECT_EQ(parse_github_release(R"({"tag_name":"v1.4.2","x":1} )").value(), (GithubRelease{std::nullopt, "v1.4.2"}));
  EXPECT_EQ(parse_github_release(R"(["OpenCode 1.0.7","nightly"])").value(),
            (GithubRelease{"OpenCode 1.0.7", "nightly"}));
  EXPECT_FALSE(parse_github_release(R"({"name":"a","name":"b"})"));
  EXPECT_FALSE(parse_github_release(R"({"name":"a"} x)"));
  EXPECT_EQ(npm_package("codex_cli"), "@openai/codex");
  EXPECT_FALSE(npm_package("other"));
}

TEST(Versions, InstalledVersionProbe) {
  peers::TempDir bin;
  struct Case {
    const char* body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"(printf 'codex-cli 0.46.0\r\nmore\n')", "codex-cli 0.46.0"},
      {R"(printf '\n2.0.14\n')", std::nullopt},
      {R"(echo "  2.0.14 (Claude Code) "; exit 1)", "2.0.14 (Claude Code)"},
      {"[ \"$1\" = --version ] && echo \"$PATH\"", "<path>"},
  };
  for (const auto& c : cases) {
    base::async::TestLoop loop;
    const auto program = peers::write_agent_script(bin.path(), "agent", c.body);
    const std::string search = bin.path().string() + ":/usr/bin:/bin";
    auto version = loop.run(installed_version(program.string(), search, loop.clock()));
    EXPECT_EQ(version, c.expected && *c.expected == "<path>" ? std::optional(search) : c.expected) << c.body;
  }
  base::async::TestLoop loop;
  EXPECT_FALSE(loop.run(installed_version((bin / "missing").string(), "", loop.clock())));
  // A program that hangs past the limit has no version.
  const auto hanging = peers::write_agent_script(bin.path(), "hangs", "exec sleep 60");
  auto task = loop.spawn(installed_version(hanging.string(), "/usr/bin:/bin", loop.clock()));
  loop.advance(5s);
  while (!task.done()) {
    loop.io().restart();
    loop.io().run_one_for(50ms);
  }
  EXPECT_FALSE(task.get());
}

TEST(Versions, NewestVersionFromNpmAndGithub) {
  peers::TempDir bin;
  const std::string search = bin.path().string() + ":/usr/bin:/bin";
  struct Case {
    const char* npm_body;
    const char* kind;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"([ "$1 $2 $3" = "view @anthropic-ai/claude-code version" ] && echo ' 2.1.3 ')", "claude_cli", "2.1.3"},
      {"echo 2.1.3; exit 1", "claude_cli", std::nullopt},
      {"echo 2.1.3", "other_cli", std::nullopt},
  };
  for (const auto& c : cases) {
    base::async::TestLoop loop;
    peers::write_agent_script(bin.path(), "npm", c.npm_body);
    EXPECT_EQ(loop.run(latest_version(c.kind, search, {}, loop.clock())), c.expected) << c.npm_body;
  }

  // The server's thread reads and writes these; the test touches them only between requests.
  std::mutex mutex;
  std::string body = R"({"tag_name":"nightly","name":"OpenCode 1.0.7"})";
  std::optional<peers::HttpRequest> seen;
  peers::TestServer github;
  github.set_http_handler([&](const peers::HttpRequest& r) {
    std::lock_guard lock(mutex);
    seen = r;
    return peers::HttpResponse::text(body, 200, "application/json");
  });
  auto set_body = [&](std::string text) {
    std::lock_guard lock(mutex);
    body = std::move(text);
  };
  LatestVersionSource source{true, github.http_url("/repos/sst/opencode/releases/latest")};
  base::async::TestLoop loop;
  EXPECT_EQ(loop.run(latest_version("opencode_cli", "", source, loop.clock())), "1.0.7");
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(seen->header("User-Agent"), "korvel-desktop");
  }
  set_body(R"({"tag_name":"v1.4.2"})");
  EXPECT_EQ(loop.run(latest_version("opencode_cli", "", source, loop.clock())), "1.4.2");
  set_body(R"({"message":"API rate limit exceeded"})");  // a refusal has neither member
  EXPECT_FALSE(loop.run(latest_version("opencode_cli", "", source, loop.clock())));
}

}  // namespace
}  // namespace app_lib::companion_core::runtime_versions
