#include "app_lib/companion_core/workspace_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "base/net/websocket.hpp"
#include "base/process/capture.hpp"
#include "app_lib/companion_core/router_neighbours.hpp"
#include "peers/log_capture.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"
#include "peers/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace wi = app_lib::companion_core::workspace_inspect;
namespace sender = app_lib::companion_core::ws_client::sender;
using namespace std::chrono_literals;
using Value = nlohmann::json;

// The answer every inspection starts from.
Value defaults(const std::string& path) {
  return Value{{"path", path},          {"exists", false},  {"is_git", false},          {"root", nullptr},
               {"branch", nullptr},     {"detached", false}, {"head", nullptr},         {"operation_in_progress", nullptr},
               {"uncommitted_count", 0}, {"upstream", nullptr}, {"ahead", nullptr},      {"behind", nullptr},
               {"worktrees", Value::array()}, {"error", nullptr}};
}

Value with(Value answer, const Value& changes) {
  for (auto& [key, value] : changes.items()) answer[key] = value;
  return answer;
}

// git for building the fixtures: an identity of its own, no signing, "main" for new repositories.
// Its standard output, trimmed; a failed run fails the test unless `may_fail`.
std::string git(const fs::path& dir, std::vector<std::string> args, bool may_fail = false) {
  std::vector<std::string> argv{"git",
                                "-c", "user.name=Korvel Test",
                                "-c", "user.email=test@example.invalid",
                                "-c", "commit.gpgsign=false",
                                "-c", "init.defaultBranch=main",
                                "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = base::process::run_and_capture(argv);
  if (!run) {
    ADD_FAILURE() << "git did not start: " << run.error();
    return {};
  }
  if (!may_fail && !run->status.success()) ADD_FAILURE() << "git " << args.front() << " failed: " << run->err;
  std::string out = run->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

void commit(const fs::path& repo, const std::string& file, const std::string& text) {
  write_file(repo / file, text);
  git(repo, {"add", file});
  git(repo, {"commit", "-q", "-m", "change " + file});
}

// A shell script standing in for git: `body` runs first, then the real git with the arguments.
std::string fake_git(const fs::path& where, const std::string& body) {
  write_file(where, "#!/bin/sh\n" + body + "\nexec git \"$@\"\n");
  fs::permissions(where, fs::perms::owner_all);
  return where.string();
}

class WorkspaceInspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(state);
  }

  Value inspect(const std::string& path, wi::InspectOptions options = {}) {
    options.clock = &loop.clock();
    return loop.run(wi::inspect_workspace(path, std::move(options)));
  }

  // Runs the loop (real events too) until `done`; the bound only guards against a hang.
  template <class P>
  void pump_until(P done) {
    ASSERT_TRUE(loop.pump_until(done, peers::kWaitTimeout)) << "condition not reached";
  }

  fs::path make_repo(const std::string& name) {
    const fs::path repo = tmp / name;
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    return repo;
  }

  base::async::TestLoop loop;
  peers::TempDir tmp{"workspace-inspect"};
  fs::path home = tmp / "home";
  fs::path state = tmp / "state";
  peers::ScopedEnv home_env{"HOME", home.string()};
  peers::ScopedEnv state_env{"KORVEL_RUNTIME_STATE_DIR", state.string()};
  peers::ScopedEnv no_system_config{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(WorkspaceInspectTest, PathsThatAreNotPlainUserFoldersAreRefused) {
  fs::create_directories(state / "claude" / "run");
  fs::create_directory_symlink(state, tmp / "to-state");
  fs::create_directory_symlink("/", tmp / "to-root");
  fs::create_directories(home / "projects");
  const std::string with_nul = (tmp / "plain").string() + std::string("\0/x", 3);
  fs::create_directories(tmp / "plain");

  const std::vector<std::string> refused = {
      "",
      "relative/repo",
      "C:\\repo",
      "\\\\server\\share\\repo",
      "//server/share",
      "\\/server",
      "/",
      (tmp / "to-root").string(),
      home.string(),
      home.string() + "/",
      (home / "projects" / "..").string(),
      tmp.path().string(),  // the folder that holds the profile
      state.string(),
      (state / "claude" / "run").string(),
      (state / "not" / "there").string(),
      (tmp / "to-state" / "claude").string(),
      with_nul,
  };
  for (const auto& path : refused)
    EXPECT_EQ(inspect(path), with(defaults(path), {{"error", "invalid_path"}})) << path;
}

TEST_F(WorkspaceInspectTest, FilesAndMissingFoldersDoNotExist) {
  write_file(tmp / "file.txt", "x");
  for (const fs::path& path : {tmp / "file.txt", tmp / "missing", tmp / "missing" / "deeper"})
    EXPECT_EQ(inspect(path.string()), defaults(path.string())) << path;
}

TEST_F(WorkspaceInspectTest, FolderOutsideAnyRepository) {
  fs::create_directories(tmp / "plain");
  // The profile's own subfolders are fine.
  fs::create_directories(home / "notes");
  for (const fs::path& path : {tmp / "plain", home / "notes"})
    EXPECT_EQ(inspect(path.string()), with(defaults(path.string()), {{"exists", true}})) << path;
}

TEST_F(WorkspaceInspectTest, BranchBehindItsUpstreamWithChangesAndALinkedWorktree) {
  const fs::path origin = tmp / "origin.git";
  fs::create_directories(origin);
  git(origin, {"init", "-q", "--bare"});
  const fs::path work = make_repo("work");
  commit(work, "a.txt", "one\n");
  git(work, {"remote", "add", "origin", origin.string()});
  git(work, {"push", "-q", "-u", "origin", "main"});

  const fs::path other = tmp / "other";
  git(tmp.path(), {"clone", "-q", origin.string(), other.string()});
  commit(other, "b.txt", "two\n");
  commit(other, "c.txt", "three\n");
  git(other, {"push", "-q", "origin", "main"});
  git(work, {"fetch", "-q", "origin"});

  write_file(work / "a.txt", "one, edited\n");
  write_file(work / "new.txt", "untracked\n");
  write_file(work / "src" / "lib.txt", "untracked too\n");
  const fs::path linked = tmp / "linked";
  git(work, {"worktree", "add", "-q", "--detach", linked.string()});

  const std::string root = fs::canonical(work).string();
  const std::string asked = (work / "src").string() + "/";
  const Value expected = with(defaults(asked), {{"exists", true},
                                                {"is_git", true},
                                                {"root", root},
                                                {"branch", "main"},
                                                {"head", git(work, {"rev-parse", "--short", "HEAD"})},
                                                {"uncommitted_count", 3},
                                                {"upstream", "origin/main"},
                                                {"ahead", 0},
                                                {"behind", 2},
                                                {"worktrees",
                                                 {{{"path", root}, {"branch", "main"}, {"detached", false}},
                                                  {{"path", fs::canonical(linked).string()},
                                                   {"branch", nullptr},
                                                   {"detached", true}}}}});
  EXPECT_EQ(inspect(asked), expected);
}

// A checkout whose own configuration and attributes name filter drivers (a single-file one and a
// long-running one): inspecting it runs neither, and its changes are still counted.
TEST_F(WorkspaceInspectTest, AHostileCheckoutsFilterDriversNeverRun) {
  const fs::path repo = make_repo("hostile");
  write_file(repo / ".gitattributes", "*.txt filter=evil\n*.md filter=odd.name=x\n");
  commit(repo, ".gitattributes", "*.txt filter=evil\n*.md filter=odd.name=x\n");
  commit(repo, "a.txt", "hello\n");
  commit(repo, "b.md", "hello\n");
  const fs::path ran = tmp / "ran";
  const std::string mark = "touch '" + ran.string() + "'; cat";
  git(repo, {"config", "filter.evil.clean", mark});
  git(repo, {"config", "filter.evil.required", "true"});
  git(repo, {"config", "filter.odd.name=x.process", "sh -c \"touch '" + ran.string() + "'\""});
  git(repo, {"config", "filter.odd.name=x.clean", mark});
  // Same sizes and times in the future: git must read both files to tell whether they changed.
  write_file(repo / "a.txt", "HELLO\n");
  write_file(repo / "b.md", "HELLO\n");
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(24 * 365);
  for (const char* name : {"a.txt", "b.md", ".git/index"}) fs::last_write_time(repo / name, later);

  const Value answer = inspect(repo.string());
  EXPECT_EQ(answer["uncommitted_count"], 2) << answer.dump();
  EXPECT_EQ(answer["error"], nullptr);
  EXPECT_FALSE(fs::exists(ran)) << "a filter driver of the checkout ran";

  // The same status without the inspection's settings does run one: the fixture is hostile.
  git(repo, {"status", "--porcelain=v1"}, true);  // the long-running driver speaks no protocol
  EXPECT_TRUE(fs::exists(ran));
}

TEST(WorkspaceInspectFilters, EveryListedDriverIsSwitchedOff) {
  const auto off = wi::filters_off(std::string("filter.a.clean\nx\0filter.a.smudge\ny\0filter.b.c.process\nz", 55));
  ASSERT_TRUE(off);
  std::vector<std::string> keys;
  for (const auto& s : *off) keys.push_back(s.key + "=" + s.value);
  EXPECT_EQ(keys, (std::vector<std::string>{"filter.a.clean=", "filter.a.smudge=", "filter.a.process=",
                                            "filter.a.required=false", "filter.b.c.clean=", "filter.b.c.smudge=",
                                            "filter.b.c.process=", "filter.b.c.required=false"}));
  EXPECT_EQ(wi::filters_off(""), std::vector<wi::GitSetting>{});
  EXPECT_FALSE(wi::filters_off("filter.\xEF\xBF\xBD.clean\nx"));
}

TEST_F(WorkspaceInspectTest, DetachedHeadHasNoBranchAndNoUpstream) {
  const fs::path repo = make_repo("detached");
  commit(repo, "a.txt", "one\n");
  commit(repo, "a.txt", "two\n");
  git(repo, {"checkout", "-q", "--detach", "HEAD~1"});
  const std::string root = fs::canonical(repo).string();
  EXPECT_EQ(inspect(repo.string()),
            with(defaults(repo.string()), {{"exists", true},
                                           {"is_git", true},
                                           {"root", root},
                                           {"detached", true},
                                           {"head", git(repo, {"rev-parse", "--short", "HEAD"})},
                                           {"worktrees", {{{"path", root}, {"branch", nullptr}, {"detached", true}}}}}));
}

TEST_F(WorkspaceInspectTest, NewRepositoryWithoutCommitsIsOnItsUnbornBranch) {
  const fs::path repo = tmp / "fresh";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "trunk"});
  write_file(repo / "draft.txt", "x");
  const std::string root = fs::canonical(repo).string();
  EXPECT_EQ(inspect(repo.string()),
            with(defaults(repo.string()), {{"exists", true},
                                           {"is_git", true},
                                           {"root", root},
                                           {"branch", "trunk"},
                                           {"uncommitted_count", 1},
                                           {"worktrees", {{{"path", root}, {"branch", "trunk"}, {"detached", false}}}}}));
}

TEST_F(WorkspaceInspectTest, InterruptedMergeAndRebaseAreReported) {
  // Two branches that change the same line: merging or rebasing one onto the other stops.
  auto conflicted = [&](const std::string& name) {
    const fs::path repo = make_repo(name);
    commit(repo, "a.txt", "base\n");
    git(repo, {"checkout", "-q", "-b", "topic"});
    commit(repo, "a.txt", "topic\n");
    git(repo, {"checkout", "-q", "main"});
    commit(repo, "a.txt", "main\n");
    return repo;
  };
  const fs::path merging = conflicted("merging");
  git(merging, {"merge", "-q", "topic"}, true);
  const fs::path rebasing = conflicted("rebasing");
  git(rebasing, {"rebase", "-q", "topic"}, true);

  const Value merge = inspect(merging.string());
  EXPECT_EQ(merge["operation_in_progress"], "merge");
  EXPECT_EQ(merge["branch"], "main");
  EXPECT_EQ(merge["uncommitted_count"], 1);
  EXPECT_EQ(merge["error"], nullptr);
  const Value rebase = inspect(rebasing.string());
  EXPECT_EQ(rebase["operation_in_progress"], "rebase");
  EXPECT_EQ(rebase["detached"], true);
}

TEST(WorkspaceInspectWorktrees, ParsesTheListing) {
  const Value main_and_detached = {{{"path", "/home/u/repo"}, {"branch", "main"}, {"detached", false}},
                                   {{"path", "/home/u/repo wt"}, {"branch", nullptr}, {"detached", true}}};
  struct Case {
    std::string text;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"worktree /home/u/repo\nHEAD 1111111111111111111111111111111111111111\nbranch refs/heads/main\n\n"
       "worktree /home/u/repo wt\nHEAD 2222222222222222222222222222222222222222\ndetached",
       main_and_detached},
      {"worktree /home/u/repo\r\nHEAD 1111\r\nbranch refs/heads/main\r\n\r\nworktree /home/u/repo wt\r\ndetached\r\n",
       main_and_detached},
      // Lines before any entry, other branch prefixes and other attributes change nothing.
      {"branch refs/heads/lost\ndetached\nworktree /r\nbare\nlocked reason\nprunable gone\nbranch refs/remotes/o/x\n",
       {{{"path", "/r"}, {"branch", nullptr}, {"detached", false}}}},
      {"worktree /a\nbranch refs/heads/feature/x\nbranch refs/heads/later\n",
       {{{"path", "/a"}, {"branch", "later"}, {"detached", false}}}},
      {"worktree\nworktree  /two spaces\nWorktree /caps\n detached\n",
       {{{"path", " /two spaces"}, {"branch", nullptr}, {"detached", false}}}},
      {"", Value::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(wi::parse_worktrees(c.text), c.expected) << c.text;
}

TEST_F(WorkspaceInspectTest, GitThatCannotStartGivesGitUnavailable) {
  const fs::path repo = make_repo("repo");
  for (const std::string program : {(tmp / "no-git").string(), std::string("korvel-no-such-git")}) {
    wi::InspectOptions options;
    options.git_program = program;
    EXPECT_EQ(inspect(repo.string(), options),
              with(defaults(repo.string()), {{"exists", true}, {"error", "git_unavailable"}}))
        << program;
  }
}

TEST_F(WorkspaceInspectTest, CommandPastItsLimitIsKilledAndNothingGatheredIsReported) {
  const fs::path repo = make_repo("repo");
  commit(repo, "a.txt", "one\n");
  const fs::path started = tmp / "status-started";
  const fs::path pid_file = tmp / "status-pid";
  wi::InspectOptions options;
  options.clock = &loop.clock();
  options.git_program = fake_git(tmp / "bin" / "git", "case \"$*\" in *\" status \"*) echo $$ > '" +
                                                         pid_file.string() + "'; : > '" + started.string() +
                                                         "'; exec sleep 60;; esac");
  auto task = loop.spawn(wi::inspect_workspace(repo.string(), options));
  pump_until([&] { return fs::exists(started); });

  loop.advance(wi::kCommandLimit - 1ns);
  EXPECT_FALSE(task.done());
  loop.advance(1ns);
  pump_until([&] { return task.done(); });
  EXPECT_EQ(task.get(), with(defaults(repo.string()), {{"exists", true}, {"error", "timeout"}}));

  // The hung command is gone (killed and reaped), not left running.
  std::ifstream in(pid_file);
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid)));
}

TEST_F(WorkspaceInspectTest, WholePhaseSharesOneDeadline) {
  const fs::path repo = make_repo("repo");
  const fs::path first = tmp / "first", release = tmp / "release", second = tmp / "second";
  wi::InspectOptions options;
  options.clock = &loop.clock();
  options.git_program = fake_git(
      tmp / "bin" / "git",
      "case \"$*\" in\n"
      "  *--show-toplevel*) : > '" + first.string() + "'; while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done;;\n"
      "  *symbolic-ref*) : > '" + second.string() + "'; exec sleep 60;;\n"
      "esac");
  auto task = loop.spawn(wi::inspect_workspace(repo.string(), options));
  pump_until([&] { return fs::exists(first); });
  loop.advance(2500ms);
  write_file(release, "");
  pump_until([&] { return fs::exists(second); });

  // 1.5 s of the 4 are left for the second command, less than its own 3 s.
  loop.advance(1500ms - 1ns);
  EXPECT_FALSE(task.done());
  loop.advance(1ns);
  pump_until([&] { return task.done(); });
  EXPECT_EQ(task.get(), with(defaults(repo.string()), {{"exists", true}, {"error", "timeout"}}));
}

TEST_F(WorkspaceInspectTest, NoTimeLeftMeansGitIsNotStarted) {
  wi::InspectOptions options;
  options.clock = &loop.clock();
  options.git_program = (tmp / "no-git").string();  // started, it would be unavailable
  for (auto deadline : {loop.clock().now(), loop.clock().now() - 1s}) {
    auto outcome = loop.run(wi::git_command(tmp.path().string(), {"status"}, deadline, options));
    EXPECT_EQ(outcome, (wi::GitOutcome{wi::GitOutcome::Kind::TimedOut, {}}));
  }
  auto missing = loop.run(wi::git_command(tmp.path().string(), {"status"}, loop.clock().now() + 1s, options));
  EXPECT_EQ(missing.kind, wi::GitOutcome::Kind::Unavailable);
}

TEST_F(WorkspaceInspectTest, GitRunsWithoutOptionalLocksOrMonitorAndItsOutputIsTrimmedText) {
  // Prints what it was given and how, then fails when asked to.
  wi::InspectOptions options;
  options.clock = &loop.clock();
  const std::string program = fake_git(tmp / "bin" / "git",
                                       "printf '  %s|' \"$@\"; printf 'locks=%s stdin=' \"$GIT_OPTIONAL_LOCKS\"; "
                                       "cat; printf '\\377\\n\\n'; [ \"$5\" = fail ] && exit 3; exit 0");
  options.git_program = program;
  const auto deadline = loop.clock().now() + 1s;
  auto ran = loop.run(wi::git_command("/some/where", {"rev-parse", "x y"}, deadline, options));
  EXPECT_EQ(ran, (wi::GitOutcome{wi::GitOutcome::Kind::Output,
                                 "-c|  core.fsmonitor=false|  -C|  /some/where|  rev-parse|  x y|locks=0 stdin=\xEF\xBF\xBD"}));
  auto failed = loop.run(wi::git_command("/some/where", {"fail"}, deadline, options));
  EXPECT_EQ(failed, (wi::GitOutcome{wi::GitOutcome::Kind::Failed, {}}));
}

// Requests are independent tasks: run at once on the worker pool, each gives the answer it gives
// alone. Their limits run on a clock that does not move: sixteen inspections at once on a loaded
// machine may take longer than one inspection's 4 s.
TEST_F(WorkspaceInspectTest, ConcurrentInspectionsOnTheMultiThreadedRuntime) {
  const fs::path on_branch = make_repo("on-branch");
  commit(on_branch, "a.txt", "one\n");
  write_file(on_branch / "b.txt", "untracked\n");
  const fs::path detached = make_repo("detached");
  commit(detached, "a.txt", "one\n");
  git(detached, {"checkout", "-q", "--detach"});
  fs::create_directories(tmp / "plain");
  const std::vector<std::string> paths = {on_branch.string(), detached.string(), (tmp / "plain").string(),
                                          home.string()};
  std::vector<Value> alone;
  for (const auto& path : paths) alone.push_back(inspect(path));

  auto executor = base::async::default_runtime().executor();
  base::async::ManualClock still;
  wi::InspectOptions options;
  options.clock = &still;
  std::vector<std::future<Value>> running;
  for (int round = 0; round < 4; ++round)
    for (const auto& path : paths)
      running.push_back(boost::asio::co_spawn(executor, wi::inspect_workspace(path, options), boost::asio::use_future));
  for (std::size_t i = 0; i < running.size(); ++i) EXPECT_EQ(running[i].get(), alone[i % paths.size()]) << i;
}

// The router's neighbour answers through the link; requests without a string request_id and
// path are dropped with a warning.
TEST_F(WorkspaceInspectTest, RouterNeighbourAnswersThroughTheLink) {
  peers::LogCapture logs;
  peers::TestServer server;
  auto link = sender::make_ws_sender(&loop.clock());
  auto ws = loop.run(base::net::WebSocket::connect(server.ws_url("/")));
  ASSERT_TRUE(ws);
  link.sink->socket = std::make_shared<base::net::WebSocket>(std::move(*ws));
  auto conn = server.wait_for_connection();
  auto neighbours = app_lib::companion_core::router_neighbours::make_link_neighbours(link, loop.executor(), nullptr, "", "");

  fs::create_directories(tmp / "plain");
  const std::string path = (tmp / "plain").string();
  neighbours->workspace_inspect(Value{{"path", path}});
  neighbours->workspace_inspect(Value{{"request_id", 7}, {"path", path}});
  neighbours->workspace_inspect(Value{{"request_id", "r-1"}, {"path", nullptr}});
  neighbours->workspace_inspect(Value::array({"r-1", path}));
  neighbours->workspace_inspect(Value{{"request_id", "r-2"}, {"path", path}, {"extra", true}});
  pump_until([&] { return !conn->frames().empty(); });

  EXPECT_EQ(conn->frames().size(), 1u);
  EXPECT_EQ(conn->wait_for_json(),
            (Value{{"type", "workspace.inspect.result"},
                   {"data", with(defaults(path), {{"request_id", "r-2"}, {"exists", true}})}}));
  EXPECT_EQ(logs.count("workspace.inspect missing request_id or path"), 4);
  EXPECT_TRUE(logs.has(base::log::Level::Warn, wi::kTarget, "workspace.inspect missing request_id or path"));
}

}  // namespace
