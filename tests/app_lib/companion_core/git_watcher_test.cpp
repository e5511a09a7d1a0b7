#include "app_lib/companion_core/git_watcher.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/stop.hpp"
#include "base/async/test_loop.hpp"
#include "base/net/websocket.hpp"
#include "git_fixtures.hpp"
#include "peers/frame_recorder.hpp"
#include "peers/log_capture.hpp"
#include "peers/test_server.hpp"
#include "peers/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace gw = app_lib::companion_core::git_watcher;
namespace mr = app_lib::companion_core::message_router;
namespace sender = app_lib::companion_core::ws_client::sender;
using namespace std::chrono_literals;
using base::log::Level;
using git_fixtures::FakeGh;
using git_fixtures::GitRepo;
using Value = nlohmann::json;

constexpr std::string_view kTarget = gw::kTarget;

mr::StartScope project(std::string id) { return {mr::StartScope::Kind::Project, std::move(id)}; }
mr::StartScope space(std::string id) { return {mr::StartScope::Kind::Space, std::move(id)}; }

// ---- frames

TEST(GitWatcherFrames, FrameUpdateAndScopeIds) {
  EXPECT_EQ(gw::build_frame_update(project("p1"), "f1", "/work/repo", Value{{"branch", "main"}}),
            Value::parse(R"({"type": "frame.update", "data": {"frame_id": "f1", "cwd": "/work/repo",
                              "content": {"branch": "main"}, "project_id": "p1"}})"));
  EXPECT_EQ(gw::build_frame_update(space("s1"), "", "/r", Value::object())["data"],
            Value::parse(R"({"frame_id": "", "cwd": "/r", "content": {}, "space_id": "s1"})"));

  EXPECT_EQ(gw::insert_scope_id(Value{{"project_id", "old"}, {"x", 1}}, project("new")),
            Value::parse(R"({"project_id": "new", "x": 1})"));
  for (const char* other : {"[1, 2]", "\"text\"", "null", "4"})
    EXPECT_EQ(gw::insert_scope_id(Value::parse(other), space("s")), Value::parse(other)) << other;
  // Keys are written in ascending byte order.
  EXPECT_EQ(gw::build_frame_update(project("p"), "f", "/r", Value::object())["data"].dump(),
            R"({"content":{},"cwd":"/r","frame_id":"f","project_id":"p"})");
}

TEST(GitWatcherFrames, PrMerged) {
  const Value pr = Value::parse(R"({"url": "https://example.invalid/pr/9", "number": 9, "title": "Mine",
                                    "branch": "feature", "base": "develop", "status": "merged"})");
  EXPECT_EQ(gw::build_pr_merged_frame(project("p"), pr),
            Value::parse(R"({"type": "pr.merged", "data": {"pr_url": "https://example.invalid/pr/9", "pr_number": 9,
                              "pr_title": "Mine", "head_branch": "feature", "base_branch": "develop",
                              "project_id": "p"}})"));
  EXPECT_EQ(gw::build_pr_merged_frame(space("s"), Value::parse(R"({"url": "u"})"))["data"],
            Value::parse(R"({"pr_url": "u", "pr_number": null, "pr_title": null, "head_branch": null,
                              "base_branch": null, "space_id": "s"})"));
}

TEST(GitWatcherFrames, SameJsonTellsNumberKindsApart) {
  struct Case {
    Value a;
    Value b;
    bool same;
  };
  for (const auto& c : std::vector<Case>{
           {Value::parse(R"({"pr": [1, {"a": "x"}], "actions": []})"),
            Value::parse(R"({"actions": [], "pr": [1, {"a": "x"}]})"), true},
           {Value(1u), Value(1), false},
           {Value(1), Value(1.0), false},
           {Value(-1), Value(-1), true},
           {Value(2.5), Value(2.5), true},
           {Value::parse("[1, 2]"), Value::parse("[2, 1]"), false},
           {Value::parse(R"({"a": 1})"), Value::parse(R"({"a": 1, "b": null})"), false},
           {Value::parse(R"({"a": 1})"), Value::parse(R"({"b": 1})"), false},
           {Value("x"), Value("x"), true},
           {Value(nullptr), Value::object(), false},
       })
    EXPECT_EQ(gw::same_json(c.a, c.b), c.same) << c.a.dump() << " vs " << c.b.dump();
}

// ---- the watch loop

constexpr std::string_view kOpenPr = R"([{"number": 3, "title": "Feature", "state": "OPEN", "headRefName": "feature",
  "baseRefName": "develop", "url": "https://example.invalid/pr/3", "updatedAt": "2025-12-31T23:00:00Z"}])";

// A watch on a real repository, with the fake gh, a recording sender and the manual clock. Time
// moves only in `advance`; between moves the loop runs until it pauses.
class WatchLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.commit("base");
    repo.git({"checkout", "-q", "-b", "feature"});
    repo.commit("feature work");
    gh.set("pr.json", std::string(kOpenPr));
    gh.set("run.json", R"([{"workflowName": "CI", "status": "completed", "conclusion": "success"}])");
    config.scope = project("p1");
    config.frame_id = "frame-1";
    config.repo_root = repo.root();
    config.default_base_branch = "main";
    env.clock = &loop.clock();
    env.programs.gh = gh.program().string();
  }

  void TearDown() override {
    if (!task) return;
    stop.request_stop();
    pump_until([&] { return task->done(); });
  }

  void start() {
    auto body = gw::run_project_watch(config, recorder.sink(), viewed, env);
    auto racing = [](base::async::StopToken token, boost::asio::awaitable<void> b) -> boost::asio::awaitable<void> {
      auto r = base::async::until_stopped(std::move(token), std::move(b));
      (void)co_await std::move(r);
    };
    task = loop.spawn(racing(stop.get_token(), std::move(body)));
    settle();
  }

  template <class P>
  void pump_until(P done) {
    ASSERT_TRUE(loop.pump_until(done, peers::kWaitTimeout)) << "condition not reached";
  }

  // Runs the loop until it sleeps its pause after an iteration.
  void settle() {
    pump_until([&] {
      auto next = loop.clock().next_deadline();
      return next && *next == loop.clock().now() + gw::kIterationPause;
    });
  }

  // One pause after another for `span`, each followed by its iteration.
  void advance(std::chrono::seconds span) {
    for (auto done = 0s; done < span; done += gw::kIterationPause) {
      loop.advance(gw::kIterationPause);
      settle();
    }
  }

  std::vector<Value> updates() const {
    std::vector<Value> out;
    for (const auto& f : recorder.of_type("frame.update")) out.push_back(f["data"]["content"]);
    return out;
  }

  base::async::TestLoop loop;
  GitRepo repo;
  FakeGh gh;
  peers::FrameRecorder recorder;
  peers::LogCapture logs;
  gw::WatchConfig config;
  gw::WatchEnv env;
  std::shared_ptr<mr::ViewedBranch> viewed = std::make_shared<mr::ViewedBranch>();
  base::async::StopSource stop;
  std::optional<base::async::TestTask<void>> task;
};

TEST_F(WatchLoopTest, FirstIterationReportsTheBranchAndPollsGitHub) {
  start();
  const auto frames = recorder.all();
  ASSERT_EQ(frames.size(), 2u);
  const Value& first = frames[0];
  EXPECT_EQ(first["type"], "frame.update");
  EXPECT_EQ(first["data"]["frame_id"], "frame-1");
  EXPECT_EQ(first["data"]["cwd"], repo.root().string());
  EXPECT_EQ(first["data"]["project_id"], "p1");
  const Value& branch = first["data"]["content"];
  EXPECT_EQ(branch["branch"], "feature");
  EXPECT_EQ(branch["base"], "develop") << "the branch's own pull request names the base";
  EXPECT_EQ(branch["commits"], Value::array()) << "git cannot compare with a develop it does not have";
  EXPECT_TRUE(logs.has(Level::Info, kTarget, "Git branch: feature"));

  const Value& github = frames[1]["data"]["content"];
  ASSERT_EQ(github["pr"].size(), 1u);
  EXPECT_EQ(github["pr"][0]["number"], 3);
  EXPECT_EQ(github["pr"][0]["time"], "1h ago") << "ages count to the injected clock's wall time";
  EXPECT_EQ(github["actions"], Value::parse(R"([{"name": "CI", "status": "pass", "id": null, "event": null,
                                  "branch": null, "duration": "", "time": "", "url": null}])"));
}

TEST_F(WatchLoopTest, BaseFallsBackToTheDefaultAndThenToOrigin) {
  gh.set("pr.json", "[]");
  start();
  auto content = updates().at(0);
  EXPECT_EQ(content["base"], "main");
  ASSERT_EQ(content["commits"].size(), 1u);
  EXPECT_EQ(content["commits"][0]["message"], "feature work");
}

TEST_F(WatchLoopTest, EmptyDefaultBaseAsksOrigin) {
  gh.set("pr.code", "1");
  config.default_base_branch = "";
  repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
  start();
  EXPECT_EQ(updates().at(0)["base"], "trunk");
}

TEST_F(WatchLoopTest, BranchChangeAndThePollInterval) {
  start();
  ASSERT_EQ(recorder.size(), 2u);
  advance(27s);
  EXPECT_EQ(recorder.size(), 2u) << "no change, and no poll within 30 s";
  EXPECT_EQ(gh.count("pr list"), 2u) << "base detection and the first poll";

  advance(3s);
  EXPECT_EQ(gh.count("pr list"), 3u) << "the poll 30 s after the first";
  EXPECT_EQ(recorder.size(), 2u) << "the same GitHub content is not sent again";

  gh.set("pr.json", "[]");
  advance(30s);
  ASSERT_EQ(recorder.size(), 3u);
  EXPECT_EQ(updates().back(), Value::parse(R"({"pr": [], "actions": [{"name": "CI", "status": "pass", "id": null,
                                "event": null, "branch": null, "duration": "", "time": "", "url": null}]})"));

  // A branch change is reported at once, followed by the GitHub content even though it is the
  // same as before the change.
  repo.git({"checkout", "-q", "-b", "other"});
  advance(3s);
  ASSERT_EQ(recorder.size(), 5u);
  EXPECT_EQ(updates()[3]["branch"], "other");
  EXPECT_EQ(updates()[3]["base"], "main");
  ASSERT_EQ(updates()[3]["commits"].size(), 1u);
  EXPECT_EQ(updates()[3]["commits"][0]["message"], "feature work");
  EXPECT_EQ(updates()[4], updates()[2]);
}

TEST_F(WatchLoopTest, DetachedHeadFromTheStartReportsNothing) {
  repo.git({"checkout", "-q", "--detach"});
  start();
  advance(30s);
  EXPECT_EQ(recorder.size(), 0u);
  EXPECT_EQ(gh.count("pr list"), 0u);
}

TEST_F(WatchLoopTest, DetachingReportsUnknownAndStopsThePoll) {
  start();
  repo.git({"checkout", "-q", "--detach"});
  advance(3s);
  ASSERT_EQ(recorder.size(), 3u);
  EXPECT_EQ(updates()[2]["branch"], "unknown");
  const auto listed = gh.count("pr list");
  advance(60s);
  EXPECT_EQ(gh.count("pr list"), listed) << "no poll without a branch";
  EXPECT_EQ(recorder.size(), 3u);

  repo.git({"checkout", "-q", "feature"});
  advance(3s);
  ASSERT_EQ(recorder.size(), 5u);
  EXPECT_EQ(updates()[3]["branch"], "feature");
}

TEST_F(WatchLoopTest, ViewedBranchOverridesTheCheckout) {
  viewed->branch = "";
  start();
  ASSERT_FALSE(updates().empty());
  EXPECT_EQ(updates()[0]["branch"], "") << "an empty override is an empty branch, not \"unknown\"";
  viewed->branch = "main";
  advance(3s);
  EXPECT_EQ(updates().at(2)["branch"], "main");
  EXPECT_EQ(updates().at(2)["base"], "main");
  EXPECT_EQ(updates().at(2)["commits"].size(), 1u) << "the latest commits of main";
  viewed->branch.reset();
  advance(3s);
  EXPECT_EQ(updates().at(4)["branch"], "feature");
}

TEST_F(WatchLoopTest, GhFailingThreeTimesTurnsThePollOff) {
  gh.set("pr.code", "1");
  start();
  EXPECT_EQ(gh.count("pr list"), 2u) << "base detection (not counted) and the first failed poll";
  advance(60s);
  EXPECT_EQ(gh.count("pr list"), 4u);
  EXPECT_EQ(logs.count("gh failed 3 times, disabling PR/CI polling"), 1);
  advance(90s);
  EXPECT_EQ(gh.count("pr list"), 4u) << "no poll after the third failure";
  EXPECT_EQ(gh.count("run list"), 0u);

  // Branch frames keep coming, and base detection still asks gh.
  gh.remove("pr.code");
  repo.git({"checkout", "-q", "-b", "later"});
  advance(3s);
  EXPECT_EQ(gh.count("pr list"), 5u);
  EXPECT_EQ(updates().back()["branch"], "later");
  advance(60s);
  EXPECT_EQ(gh.count("pr list"), 5u);
  EXPECT_EQ(logs.count("gh failed 3 times, disabling PR/CI polling"), 1);
}

TEST_F(WatchLoopTest, SuccessResetsTheFailureCount) {
  gh.set("pr.code", "1");
  start();
  advance(30s);  // two failures
  gh.remove("pr.code");
  advance(30s);  // success
  gh.set("pr.code", "1");
  advance(60s);  // two more failures
  EXPECT_EQ(logs.count("gh failed 3 times, disabling PR/CI polling"), 0);
  advance(30s);
  EXPECT_EQ(logs.count("gh failed 3 times, disabling PR/CI polling"), 1);
}

TEST_F(WatchLoopTest, MergedPullRequestsAreReportedOnce) {
  gh.set("pr.json", R"([
    {"number": 3, "title": "Feature", "state": "OPEN", "headRefName": "feature", "url": "https://example.invalid/pr/3"},
    {"number": 1, "title": "Old", "state": "MERGED", "headRefName": "old", "baseRefName": "main",
     "url": "https://example.invalid/pr/1"},
    {"number": 2, "title": "No url", "state": "MERGED", "headRefName": "nourl"}
  ])");
  start();
  auto merged = recorder.of_type("pr.merged");
  ASSERT_EQ(merged.size(), 1u) << "the first poll reports what is merged already; no url, no report";
  EXPECT_EQ(merged[0]["data"], Value::parse(R"({"pr_url": "https://example.invalid/pr/1", "pr_number": 1,
                                  "pr_title": "Old", "head_branch": "old", "base_branch": "main", "project_id": "p1"})"));
  EXPECT_TRUE(logs.has(Level::Info, kTarget, "PR merge detected: https://example.invalid/pr/1"));

  gh.set("pr.json", R"([
    {"number": 3, "title": "Feature", "state": "MERGED", "headRefName": "feature", "baseRefName": "main",
     "url": "https://example.invalid/pr/3"},
    {"number": 1, "title": "Old", "state": "MERGED", "headRefName": "old", "url": "https://example.invalid/pr/1"}
  ])");
  advance(30s);
  merged = recorder.of_type("pr.merged");
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[1]["data"]["pr_number"], 3);
  advance(30s);
  EXPECT_EQ(recorder.of_type("pr.merged").size(), 2u);
  // The statuses survive a branch change.
  repo.git({"checkout", "-q", "-b", "another"});
  advance(3s);
  EXPECT_EQ(recorder.of_type("pr.merged").size(), 2u);
}

TEST_F(WatchLoopTest, FailedRunListLeavesActionsOut) {
  gh.set("run.code", "1");
  start();
  ASSERT_EQ(updates().size(), 2u);
  EXPECT_FALSE(updates()[1].contains("actions"));
  EXPECT_EQ(updates()[1]["pr"].size(), 1u);
}

// ---- branch sync

class BranchSyncTest : public WatchLoopTest {
 protected:
  void SetUp() override {
    WatchLoopTest::SetUp();
    config.api_url = server.http_url("/");
    config.token = "secret-token-1";
  }
  peers::TestServer server;
};

TEST_F(BranchSyncTest, EachBranchChangePostsTheBranches) {
  server.set_http_handler([](const peers::HttpRequest&) { return peers::HttpResponse::json({{"ok", true}}); });
  start();
  auto request = server.wait_for_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/companion/branches-sync/");
  EXPECT_EQ(request.header("Authorization"), "Bearer secret-token-1");
  EXPECT_EQ(request.header("x-korvel-protocol"), "uipacuk-puukd-p4");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(Value::parse(request.body),
            (Value{{"path", repo.root().string()}, {"branches", {"feature", "main"}}}));
  EXPECT_TRUE(logs.has(Level::Debug, kTarget, "Synced 2 branches for " + repo.root().string()));

  advance(30s);
  EXPECT_EQ(server.requests().size(), 1u) << "no branch change, no post";
  repo.git({"checkout", "-q", "-b", "third"});
  advance(3s);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(Value::parse(server.requests()[1].body)["branches"], (Value{"feature", "main", "third"}));
  for (const auto& l : logs.records()) EXPECT_EQ(l.message.find("secret-token-1"), std::string::npos) << l.message;
}

TEST_F(BranchSyncTest, NoAddressOrTokenNoPost) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    config.api_url = which == 0 ? std::string() : server.http_url("/");
    config.token = which == 0 ? std::string("secret-token-1") : std::string();
    start();
    EXPECT_FALSE(updates().empty());
    EXPECT_TRUE(server.requests().empty());
    stop.request_stop();
    pump_until([&] { return task->done(); });
    task.reset();
    stop = base::async::StopSource();
  }
}

TEST_F(BranchSyncTest, Outcomes) {
  const std::string path = repo.root().string();
  auto sync = [&](const gw::WatchConfig& c) {
    auto t = loop.spawn(gw::sync_branches(c, env));
    pump_until([&] { return t.done() || loop.clock().sleepers() > 0 && server.requests().size() > 0; });
    return t;
  };

  server.set_http_handler([](const peers::HttpRequest&) { return peers::HttpResponse::text("no", 503); });
  auto refused = sync(config);
  pump_until([&] { return refused.done(); });
  EXPECT_TRUE(logs.has(Level::Warn, kTarget, "Branch sync for " + path + " was refused: 503"));

  server.set_http_handler([](const peers::HttpRequest&) { return peers::HttpResponse::no_reply(); });
  auto silent = sync(config);
  pump_until([&] { return server.requests().size() == 2 && loop.clock().sleepers() == 1; });
  EXPECT_FALSE(silent.done());
  loop.advance(gw::kBranchSyncLimit);
  pump_until([&] { return silent.done(); });
  EXPECT_TRUE(logs.has(Level::Warn, kTarget, "Branch sync for " + path + " timed out"));

  gw::WatchConfig closed = config;
  {
    peers::TestServer gone;
    closed.api_url = gone.http_url("/");
  }
  auto failed = loop.spawn(gw::sync_branches(closed, env));
  pump_until([&] { return failed.done(); });
  bool logged = false;
  for (const auto& l : logs.records())
    logged |= l.level == Level::Warn && l.message.starts_with("Branch sync for " + path + " failed: ");
  EXPECT_TRUE(logged);

  gw::WatchConfig empty = config;
  empty.repo_root = repo.parent();  // no repository: no branch names
  auto nothing = loop.spawn(gw::sync_branches(empty, env));
  pump_until([&] { return nothing.done(); });
  EXPECT_EQ(server.requests().size(), 2u);
}

// ---- the running watch

// The watch task behind the router: frames reach the service link, a second start replaces the
// first, and stop_watchers ends it.
TEST(GitWatcherTask, WatcherStartsReplacesAndStops) {
  base::async::TestLoop loop;
  GitRepo repo;
  repo.commit("one");
  FakeGh gh;
  gh.set("version.code", "1");  // no gh: only branch frames
  peers::TestServer server;
  auto link = sender::make_ws_sender();
  auto ws = loop.run(base::net::WebSocket::connect(server.ws_url("/")));
  ASSERT_TRUE(ws);
  link.sink->socket = std::make_shared<base::net::WebSocket>(std::move(*ws));
  auto conn = server.wait_for_connection();

  gw::WatchEnv env;
  env.clock = &loop.clock();
  env.programs.gh = gh.program().string();
  gw::Watcher watcher(link, loop.executor(), "", "", env);
  auto pump_until = [&](auto done) { ASSERT_TRUE(loop.pump_until(done, peers::kWaitTimeout)) << "condition not reached"; };

  mr::WatchSettings settings{project("p"), "f1", repo.root().string(), "main", nullptr};
  auto viewed = std::make_shared<mr::ViewedBranch>();
  auto first = watcher.run_project_watch(settings, repo.root().string(), viewed);
  pump_until([&] { return conn->frames().size() == 1 && loop.clock().sleepers() == 1; });
  auto frame = Value::parse(conn->frames()[0]);
  EXPECT_EQ(frame["type"], "frame.update");
  EXPECT_EQ(frame["data"]["frame_id"], "f1");
  EXPECT_EQ(frame["data"]["content"]["branch"], "main");

  settings.frame_id = "f2";
  auto second = watcher.run_project_watch(settings, repo.root().string(), viewed);
  pump_until([&] { return conn->frames().size() == 2 && loop.clock().sleepers() == 1; });
  EXPECT_EQ(Value::parse(conn->frames()[1])["data"]["frame_id"], "f2");
  EXPECT_TRUE(watcher.running());

  auto stopping = loop.spawn(watcher.stop_watchers());
  pump_until([&] { return stopping.done() && loop.clock().sleepers() == 0; });
  EXPECT_FALSE(watcher.running());
  repo.git({"checkout", "-q", "-b", "after-stop"});
  loop.advance(30s);
  loop.drain();
  EXPECT_EQ(conn->frames().size(), 2u);
  auto again = loop.spawn(watcher.stop_watchers());
  EXPECT_TRUE(again.done()) << "stopping with nothing running";
}

// The same on the multi-threaded runtime: the override is written from another thread under its
// lock while the watch runs on the pool, and stopping from outside ends the task.
TEST(GitWatcherTask, WatchOnTheThreadPool) {
  base::async::ManualClock clock;  // outlives the runtime's threads
  base::async::Runtime rt{{.workers = 4, .blocking = 2}};
  GitRepo repo;
  repo.commit("one");
  FakeGh gh;
  gh.set("version.code", "1");
  peers::TestServer server;
  auto link = sender::make_ws_sender();
  auto ws = rt.block_on(base::net::WebSocket::connect(server.ws_url("/")));
  ASSERT_TRUE(ws);
  link.sink->socket = std::make_shared<base::net::WebSocket>(std::move(*ws));
  auto conn = server.wait_for_connection();

  gw::WatchEnv env;
  env.clock = &clock;
  env.programs.gh = gh.program().string();
  auto watcher = std::make_shared<gw::Watcher>(link, rt.executor(), "", "", env);
  auto viewed = std::make_shared<mr::ViewedBranch>();
  mr::WatchSettings settings{space("s"), "f", repo.root().string(), "main", nullptr};
  watcher->run_project_watch(settings, repo.root().string(), viewed);
  EXPECT_EQ(conn->wait_for_json()["data"]["content"]["branch"], "main");

  auto wait_for_pause = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (clock.sleepers() != 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the watch never paused";
      std::this_thread::yield();
    }
  };
  for (const char* branch : {"one", "two", "three"}) {
    wait_for_pause();
    auto setting = [](std::shared_ptr<mr::ViewedBranch> v, std::string b) -> boost::asio::awaitable<void> {
      auto locking = v->mutex.lock();
      auto guard = co_await std::move(locking);
      v->branch = std::move(b);
    };
    rt.block_on(setting(viewed, branch));
    clock.advance(gw::kIterationPause);
    EXPECT_EQ(conn->wait_for_json()["data"]["content"]["branch"], branch);
  }
  wait_for_pause();
  rt.block_on(watcher->stop_watchers());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (clock.sleepers() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the watch did not end";
    std::this_thread::yield();
  }
  rt.block_on(watcher->stop_watchers());
  EXPECT_FALSE(watcher->running());
}

}  // namespace
