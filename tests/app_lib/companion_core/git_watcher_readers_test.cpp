#include "app_lib/companion_core/git_watcher_readers.hpp"

#include <gtest/gtest.h>

#include <fmt/chrono.h>

#include "base/async/test_loop.hpp"
#include "git_fixtures.hpp"
#include "peers/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace readers = app_lib::companion_core::git_watcher::readers;
using namespace std::chrono_literals;
using git_fixtures::FakeGh;
using git_fixtures::GitRepo;
using readers::ChecksSummary;
using readers::CommitSummary;
using Value = nlohmann::json;

// 2026-01-01T00:00:00Z.
const readers::SystemTimePoint kNow{std::chrono::seconds(1767225600)};

class ReadersTest : public ::testing::Test {
 protected:
  readers::Programs programs() const {
    readers::Programs p;
    p.gh = gh.program().string();
    return p;
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return loop.run(std::move(aw));
  }

  base::async::TestLoop loop;
  GitRepo repo;
  FakeGh gh;
};

// ---- git

TEST_F(ReadersTest, RepoRootAndCurrentBranch) {
  repo.commit("first");
  fs::create_directories(repo.root() / "sub" / "dir");
  EXPECT_EQ(run(readers::repo_root((repo.root() / "sub" / "dir").string(), programs())), repo.root());
  EXPECT_EQ(run(readers::repo_root(repo.parent().string(), programs())), std::nullopt) << "not inside a repository";
  for (const char* folder : {"", "relative/repo", "//server/share", "\\\\server\\share"})
    EXPECT_EQ(run(readers::repo_root(folder, programs())), std::nullopt) << folder;

  repo.git({"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(run(readers::current_branch(repo.root(), programs())), "feature/x");
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(run(readers::current_branch(repo.root(), programs())), std::nullopt) << "detached HEAD";
  EXPECT_EQ(run(readers::current_branch(repo.parent(), programs())), std::nullopt) << "no repository";
}

TEST_F(ReadersTest, OriginDefaultBranch) {
  repo.commit("first");
  EXPECT_EQ(run(readers::origin_default_branch(repo.root(), programs())), "main") << "local main";
  repo.git({"branch", "-m", "main", "master"});
  EXPECT_EQ(run(readers::origin_default_branch(repo.root(), programs())), "master") << "only a local master";
  repo.git({"branch", "-m", "master", "trunk"});
  EXPECT_EQ(run(readers::origin_default_branch(repo.root(), programs())), "main") << "neither";
  repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"});
  EXPECT_EQ(run(readers::origin_default_branch(repo.root(), programs())), "develop");

  auto missing = programs();
  missing.git = (repo.parent() / "no-such-git").string();
  EXPECT_EQ(run(readers::origin_default_branch(repo.root(), missing)), "main") << "git cannot start";
}

TEST_F(ReadersTest, RecentCommitsOfABranchAndOfItsBase) {
  repo.commit("base one");
  repo.commit("base two");
  const std::string base_head = repo.head();
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.commit("feature one");
  repo.commit("feature two");
  const std::string feature_head = repo.head();

  auto ahead = run(readers::recent_commits(repo.root(), "main", "feature", programs()));
  ASSERT_EQ(ahead.size(), 2u);
  EXPECT_EQ(ahead[0].sha, feature_head.substr(0, 7));
  EXPECT_EQ(ahead[0].message, "feature two");
  EXPECT_EQ(ahead[1].message, "feature one");
  EXPECT_FALSE(ahead[0].time.empty());
  EXPECT_TRUE(ahead[0].time.ends_with("ago")) << ahead[0].time;

  auto same = run(readers::recent_commits(repo.root(), "main", "main", programs()));
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].sha, base_head.substr(0, 7));
  EXPECT_EQ(same[0].message, "base two");

  EXPECT_TRUE(run(readers::recent_commits(repo.root(), "main", "no-such-branch", programs())).empty());
}

// A viewed branch comes from the service: a name that git would read as an option is never
// handed to it.
TEST_F(ReadersTest, RecentCommitsNeverPassesANameAsAnOption) {
  repo.commit("one");
  const fs::path written = repo.parent() / "written-by-git";
  const std::string option = "--output=" + written.string();
  EXPECT_TRUE(run(readers::recent_commits(repo.root(), "main", option, programs())).empty());
  EXPECT_TRUE(run(readers::recent_commits(repo.root(), option, "main", programs())).empty());
  EXPECT_TRUE(run(readers::recent_commits(repo.root(), option, option, programs())).empty());
  EXPECT_FALSE(fs::exists(written));
  EXPECT_FALSE(fs::exists(written.string() + "..main"));
}

// The exact git arguments, through a git that records them and then runs the real one.
TEST_F(ReadersTest, RecentCommitsAsksForAtMostTwentyCommits) {
  repo.commit("one");
  const fs::path log = repo.parent() / "git-calls";
  const fs::path wrapper = repo.parent() / "git";
  git_fixtures::write_file(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\nexec git \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto p = programs();
  p.git = wrapper.string();
  run(readers::recent_commits(repo.root(), "main", "feature", p));
  run(readers::recent_commits(repo.root(), "main", "main", p));
  EXPECT_EQ(git_fixtures::read_file(log),
            "log --format=%H%x00%s%x00%ar --max-count=20 main..feature\n"
            "log --format=%H%x00%s%x00%ar -n 20 main\n");
}

TEST_F(ReadersTest, ListBranchesLocalFirstThenOrigin) {
  repo.commit("one");
  repo.git({"branch", "feature"});
  repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  repo.git({"update-ref", "refs/remotes/origin/docs", "HEAD"});
  repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  EXPECT_EQ(run(readers::list_branches(repo.root(), programs())), (std::vector<std::string>{"feature", "main", "docs"}));
  EXPECT_TRUE(run(readers::list_branches(repo.parent(), programs())).empty()) << "no repository";
}

// ---- gh

constexpr std::string_view kPullRequests = R"([
  {"number": 7, "title": "Other", "state": "OPEN", "headRefName": "other", "baseRefName": "main",
   "statusCheckRollup": [], "comments": [], "url": "https://example.invalid/pr/7",
   "updatedAt": "2025-12-31T23:00:00Z"},
  {"number": 9, "title": "Mine", "state": "MERGED", "headRefName": "feature", "baseRefName": "develop",
   "statusCheckRollup": [{"state": "SUCCESS"}, {"conclusion": "SKIPPED", "status": "COMPLETED"},
                         {"status": "IN_PROGRESS"}],
   "comments": [{"body": "a"}, {"body": "b"}], "url": "https://example.invalid/pr/9",
   "updatedAt": "2025-12-31T23:58:30.250+00:00"},
  {"number": 11, "title": "Mine too", "state": "OPEN", "headRefName": "feature"}
])";

TEST_F(ReadersTest, ListPullRequestsSummarisesAndPutsTheBranchFirst) {
  gh.set("pr.json", std::string(kPullRequests));
  auto prs = run(readers::list_pull_requests(repo.root(), "feature", programs(), kNow));
  ASSERT_TRUE(prs);
  ASSERT_EQ(prs->size(), 3u);
  EXPECT_EQ((*prs)[0], Value::parse(R"({
    "number": 9, "title": "Mine", "status": "merged", "checks_status": "pending", "checks_failed": 0,
    "checks_running": 1, "checks_passed": 2, "checks_total": 3, "comments": 2, "branch": "feature",
    "base": "develop", "url": "https://example.invalid/pr/9", "time": "1m ago"})"));
  EXPECT_EQ((*prs)[1]["number"], 7);
  EXPECT_EQ((*prs)[1]["time"], "1h ago");
  EXPECT_EQ((*prs)[2], Value::parse(R"({
    "number": 11, "title": "Mine too", "status": "open", "checks_status": "none", "checks_failed": 0,
    "checks_running": 0, "checks_passed": 0, "checks_total": 0, "comments": 0, "branch": "feature",
    "base": null, "url": null, "time": ""})"));
  EXPECT_EQ(gh.calls(), (std::vector<std::string>{
                            "--version",
                            "pr list --limit 5 --json "
                            "number,title,state,headRefName,baseRefName,statusCheckRollup,comments,url,updatedAt"}));
}

TEST_F(ReadersTest, ListPullRequestsFailuresAndOddOutput) {
  struct Case {
    const char* what;
    std::string output;
    std::optional<std::string> code;
    std::optional<std::string> version_code;
    std::optional<std::size_t> expected;  // none: a failed listing
  };
  const std::vector<Case> cases = {
      {"non-zero exit", "[]", "1", std::nullopt, std::nullopt},
      {"gh --version fails", "[]", std::nullopt, "1", std::nullopt},
      {"an object, not an array", R"({"number": 1})", std::nullopt, std::nullopt, 0},
      {"not JSON", "gh: not logged in", std::nullopt, std::nullopt, 0},
      {"empty output", "", std::nullopt, std::nullopt, 0},
      {"white space around the array", " \n[1, \"x\"]\n\n", std::nullopt, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    gh.set("pr.json", c.output);
    c.code ? gh.set("pr.code", *c.code) : gh.remove("pr.code");
    c.version_code ? gh.set("version.code", *c.version_code) : gh.remove("version.code");
    auto prs = run(readers::list_pull_requests(repo.root(), "feature", programs(), kNow));
    ASSERT_EQ(prs.has_value(), c.expected.has_value()) << c.what;
    if (prs) EXPECT_EQ(prs->size(), *c.expected) << c.what;
  }
  // --version failing means the list command never ran.
  EXPECT_EQ(gh.count("pr list"), cases.size() - 1);

  auto missing = programs();
  missing.gh = (repo.parent() / "no-such-gh").string();
  EXPECT_EQ(run(readers::list_pull_requests(repo.root(), "feature", missing, kNow)), std::nullopt);
  EXPECT_FALSE(run(readers::gh_available(repo.root(), missing)));
  EXPECT_EQ(run(readers::list_workflow_runs(repo.root(), "feature", missing, kNow)), std::nullopt);
}

TEST_F(ReadersTest, ListWorkflowRuns) {
  gh.set("run.json", R"([
    {"name": "ci.yml", "workflowName": "CI", "status": "completed", "conclusion": "cancelled", "databaseId": 42,
     "headBranch": "feature", "event": "push", "createdAt": "2025-12-31T23:50:00Z",
     "updatedAt": "2025-12-31T23:52:05Z", "url": "https://example.invalid/run/42"},
    {"name": "Deploy", "status": "queued", "conclusion": ""},
    {"name": "Lint", "workflowName": 5}
  ])");
  auto runs = run(readers::list_workflow_runs(repo.root(), "feature", programs(), kNow));
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0], Value::parse(R"({
    "name": "CI", "status": "cancelled", "id": 42, "event": "push", "branch": "feature",
    "duration": "2m 5s", "time": "10m ago", "url": "https://example.invalid/run/42"})"));
  EXPECT_EQ((*runs)[1], Value::parse(R"({
    "name": "Deploy", "status": "queued", "id": null, "event": null, "branch": null,
    "duration": "", "time": "", "url": null})"));
  EXPECT_EQ((*runs)[2]["name"], "") << "a workflowName that is not a text";
  EXPECT_EQ(gh.calls().back(),
            "run list --branch feature --limit 5 --json "
            "name,status,conclusion,databaseId,workflowName,headBranch,event,createdAt,updatedAt,url");

  gh.set("run.json", "not json");
  EXPECT_EQ(run(readers::list_workflow_runs(repo.root(), "feature", programs(), kNow)), std::vector<Value>{});
  gh.set("run.code", "4");
  EXPECT_EQ(run(readers::list_workflow_runs(repo.root(), "feature", programs(), kNow)), std::nullopt);
}

// A hung gh is ended at the run limit (on the injected clock) and counts as a failed run.
TEST_F(ReadersTest, HungProgramIsEndedAtTheRunLimit) {
  gh.set("hang", "");
  auto p = programs();
  p.clock = &loop.clock();
  p.run_limit = 5s;
  auto task = loop.spawn(readers::gh_available(repo.root(), p));
  ASSERT_TRUE(loop.pump_until([&] { return loop.clock().sleepers() > 0; }, peers::kWaitTimeout));
  loop.advance(5s);
  ASSERT_TRUE(loop.pump_until([&] { return task.done(); }, peers::kWaitTimeout));
  EXPECT_FALSE(task.get());
}

// ---- rules

TEST(GitReadersRules, RunState) {
  struct Case {
    const char* status;
    const char* conclusion;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"completed", "success", "pass"},
           {"whatever", "NEUTRAL", "pass"},
           {"completed", "failure", "fail"},
           {"completed", "Timed_Out", "fail"},
           {"completed", "startup_failure", "fail"},
           {"completed", "action_required", "fail"},
           {"completed", "SKIPPED", "skipped"},
           {"completed", "cancelled", "cancelled"},
           {"completed", "stale", "cancelled"},
           {"queued", "", "queued"},
           {"REQUESTED", "", "queued"},
           {"waiting", "", "queued"},
           {"pending", "", "queued"},
           {"in_progress", "", "running"},
           {"", "", "running"},
       })
    EXPECT_EQ(readers::run_state(c.status, c.conclusion), c.expected) << c.status << " / " << c.conclusion;
}

TEST(GitReadersRules, SummarizeChecks) {
  struct Case {
    const char* checks;
    ChecksSummary expected;
  };
  for (const auto& c : std::vector<Case>{
           {"[]", {"none", 0, 0, 0, 0}},
           {"null", {"none", 0, 0, 0, 0}},
           {R"({"state": "SUCCESS"})", {"none", 0, 0, 0, 0}},
           {R"([{"state": "SUCCESS"}, {"conclusion": "SKIPPED"}])", {"success", 0, 0, 2, 2}},
           {R"([{"status": "IN_PROGRESS"}])", {"pending", 0, 1, 0, 1}},
           {R"([{"state": "ERROR"}])", {"failure", 1, 0, 0, 1}},
           {R"([{"state": ""}])", {"failure", 1, 0, 0, 1}},
           {R"([{"state": "Expected"}, {"state": "pending"}])", {"pending", 0, 2, 0, 2}},
           {R"([{"state": 3, "conclusion": "success"}])", {"success", 0, 0, 1, 1}},
           {R"([{"conclusion": "cancelled"}, {"state": "SUCCESS"}, {"status": "queued"}])", {"failure", 1, 1, 1, 3}},
           {R"([7])", {"pending", 0, 1, 0, 1}},
       })
    EXPECT_EQ(readers::summarize_checks(Value::parse(c.checks)), c.expected) << c.checks;
}

TEST(GitReadersRules, TimeAgo) {
  struct Case {
    std::chrono::seconds ago;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {-3600s, "just now"},
           {0s, "just now"},
           {59s, "just now"},
           {60s, "1m ago"},
           {3599s, "59m ago"},
           {3600s, "1h ago"},
           {86399s, "23h ago"},
           {86400s, "1d ago"},
           {29 * 86400s + 86399s, "29d ago"},
           {30 * 86400s, "1mo ago"},
           {45 * 86400s, "1mo ago"},
           {364 * 86400s, "12mo ago"},
           {365 * 86400s, "1y ago"},
           {400 * 86400s, "1y ago"},
           {800 * 86400s, "2y ago"},
       }) {
    const auto then = std::chrono::floor<std::chrono::seconds>(kNow - c.ago);
    EXPECT_EQ(readers::time_ago(fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", then), kNow), c.expected) << c.ago.count();
  }
}

TEST(GitReadersRules, TimeTexts) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Against 2026-01-01T00:00:00Z.
  for (const auto& c : std::vector<Case>{
           {"2025-12-31T23:59:00Z", "1m ago"},
           {"2025-12-31t23:59:00z", "1m ago"},
           {"2025-12-31 23:59:00Z", "1m ago"},
           {"2025-12-31T23:58:59.999999Z", "1m ago"},
           {"2026-01-01T01:00:00+02:00", "1h ago"},
           {"2025-12-31T22:00:00-02:00", "just now"},
           {"2025-12-31T23:58:60Z", "1m ago"},
           {"", ""},
           {"yesterday", ""},
           {"2025-12-31", ""},
           {"2025-12-31T23:00:00", ""},
           {"2025-12-31T23:00Z", ""},
           {"2025-02-29T00:00:00Z", ""},
           {"2025-13-01T00:00:00Z", ""},
           {"2025-12-31T24:00:00Z", ""},
           {"2025-12-31T23:00:00.Z", ""},
           {"2025-12-31T23:00:00+0200", ""},
           {"2025-12-31T23:00:00Z ", ""},
       })
    EXPECT_EQ(readers::time_ago(c.text, kNow), c.expected) << c.text;
}

TEST(GitReadersRules, RunDuration) {
  struct Case {
    const char* start;
    const char* end;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"2026-01-01T10:00:00Z", "2026-01-01T10:00:59Z", "59s"},
           {"2026-01-01T10:00:00Z", "2026-01-01T10:01:00Z", "1m 0s"},
           {"2026-01-01T10:00:00Z", "2026-01-01T10:02:05Z", "2m 5s"},
           {"2026-01-01T10:00:00Z", "2026-01-01T12:00:01+01:00", "60m 1s"},
           {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z", ""},
           {"2026-01-01T10:00:05Z", "2026-01-01T10:00:00Z", ""},
           {"2026-01-01T10:00:00.2Z", "2026-01-01T10:00:00.9Z", ""},
           {"", "2026-01-01T10:00:00Z", ""},
           {"2026-01-01T10:00:00Z", "later", ""},
       })
    EXPECT_EQ(readers::run_duration(c.start, c.end), c.expected) << c.start << " .. " << c.end;
}

TEST(GitReadersRules, CommitLinesAndBranchLines) {
  using namespace std::string_literals;
  EXPECT_EQ(readers::parse_commit_line("0123456789abcdef\0Fix it\0" "2 hours ago"s),
            (CommitSummary{"0123456", "Fix it", "2 hours ago"}));
  EXPECT_EQ(readers::parse_commit_line("abc\0subject\0age\0more"s), (CommitSummary{"abc", "subject", "age\0more"s}));
  EXPECT_EQ(readers::parse_commit_line("\0\0"s), (CommitSummary{"", "", ""}));
  EXPECT_EQ(readers::parse_commit_line("0123456789\0only one"s), std::nullopt);
  EXPECT_EQ(readers::parse_commit_line("no separators"), std::nullopt);

  EXPECT_EQ(readers::parse_branch_lines("main\nfeature\norigin/HEAD\norigin/main\norigin/docs\n"),
            (std::vector<std::string>{"main", "feature", "docs"}));
  EXPECT_EQ(readers::parse_branch_lines("a\r\nb\r\nupstream/HEAD\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readers::split_lines("a\r\n\nb\rc"), (std::vector<std::string_view>{"a", "", "b\rc"}));
  EXPECT_TRUE(readers::split_lines("").empty());
}

}  // namespace
