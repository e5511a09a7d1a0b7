#include "app_lib/companion_core/message_router/message_router.hpp"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/log_capture.hpp"
#include <nlohmann/json.hpp>

#include "base/async/test_loop.hpp"
#include "base/log.hpp"
#include "base/process/capture.hpp"
#include "app_lib/companion_core/directory_gate.hpp"
#include "app_lib/companion_core/message_router/arms.hpp"
#include "app_lib/companion_core/message_router/start.hpp"
#include "app_lib/companion_core/message_router_support.hpp"
#include "fakes.hpp"
#include "peers/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using router_fakes::FakeNeighbours;
using router_fakes::FakeRunner;
using router_fakes::RecordingOutbound;
using Value = nlohmann::json;
namespace mr = app_lib::companion_core::message_router;
namespace cr = app_lib::companion_core::cli_runner;
namespace dg = app_lib::companion_core::directory_gate;

using peers::LogCapture;

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    ctx->child_path = "/nowhere";
    ctx->opencode_path = "/res/opencode";
    ctx->outbound = outbound;
    ctx->runner = runner;
    ctx->neighbours = neighbours;
    ctx->gate = std::make_shared<dg::DirectoryGate>(
        runner, [n = neighbours](const std::string& id, std::string_view mark) { n->trace_checkpoint(id, mark); });
    ctx->clock = &loop.clock();
  }
  ~RouterTest() override {
    inbound->close();
    loop.drain();
  }

  void start_router() { router = loop.spawn(mr::run_message_router(ctx, inbound)); }
  void feed(Value frame) {
    ASSERT_TRUE(inbound->try_send(boost::system::error_code{}, std::move(frame)));
    loop.drain();
  }
  void feed(std::string type, Value data) { feed(Value{{"type", std::move(type)}, {"data", std::move(data)}}); }

  LogCapture logs;
  base::async::TestLoop loop;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<RecordingOutbound> outbound = std::make_shared<RecordingOutbound>();
  std::shared_ptr<FakeNeighbours> neighbours = std::make_shared<FakeNeighbours>();
  std::shared_ptr<mr::RouterContext> ctx = std::make_shared<mr::RouterContext>();
  std::shared_ptr<mr::InboundChannel> inbound = std::make_shared<mr::InboundChannel>(loop.executor(), 256);
  base::async::TestTask<void> router;
};

TEST_F(RouterTest, FramesReachTheirArmsInOrderAndUnknownOnesAreDropped) {
  start_router();
  feed(Value{{"data", {{"x", 1}}}});                         // no type: unknown
  feed("direct_session.start ", Value::object());            // trailing blank: unknown
  feed("Direct_session.start", Value::object());             // other case: unknown
  for (int i = 0; i < 1000; ++i) feed("no.such.type", Value::object());
  feed("direct_session.start", {{"a", 1}});
  feed("direct_session.send", {{"a", 2}});
  feed("direct_session.stop", {{"a", 3}});
  feed("direct_session.watch", {{"a", 4}});
  feed("direct_session.approval_decision", {{"a", 5}});
  feed("direct_session.find_app_start", {{"a", 6}});
  feed("workspace.inspect", {{"a", 7}});
  feed(Value{{"type", "runtime.refresh"}});                  // no data: an empty object
  feed("runtime.refresh", {{"force_metadata", "true"}, {"auth_only", true}, {"target_type", "codex"}});
  feed("native_subagent.control", {{"n", 1}});
  feed("native_subagent.reconcile", {{"cli_session_id", "s"}});
  feed("permission.directory_resolved", {{"execution_id", "e"}});
  feed("browser.status", Value::object());
  feed("companion.update_available", Value::object());
  feed("integration.connection_changed", Value::object());
  EXPECT_FALSE(router.done());
  EXPECT_EQ(neighbours->calls,
            (std::vector<std::string>{"direct_session.start", "direct_session.send", "direct_session.stop",
                                      "direct_session.watch", "direct_session.approval_decision", "find_app_start",
                                      "workspace.inspect", "refresh", "refresh"}));
  EXPECT_EQ(neighbours->data[0], (Value{{"path", "/nowhere"}, {"data", {{"a", 1}}}}));
  EXPECT_EQ(neighbours->data[7],
            (Value{{"path", "/nowhere"}, {"opencode", "/res/opencode"}, {"force", false}, {"auth", false},
                   {"target", nullptr}}));
  EXPECT_EQ(neighbours->data[8]["force"], false);
  EXPECT_EQ(neighbours->data[8]["auth"], true);
  EXPECT_EQ(neighbours->data[8]["target"], "codex");
  EXPECT_EQ(runner->native_controls.size(), 1u);
  EXPECT_EQ(runner->backfills.size(), 1u);
  EXPECT_EQ(logs.count("Unknown message type: no.such.type"), 1000);
  EXPECT_EQ(logs.count("Unknown message type: "), 1);
  EXPECT_EQ(logs.count("router: received "), 1);
  EXPECT_TRUE(outbound->frames.empty());
}

TEST_F(RouterTest, TokenRevokedEndsTheRouterAndLaterFramesAreNotHandled) {
  start_router();
  feed("token.revoked", Value::object());
  EXPECT_TRUE(router.done());
  EXPECT_EQ(logs.count("Token revoked by server — stopping companion"), 1);
  EXPECT_EQ(logs.count("Message router stopped (channel closed)"), 1);
  // The link's next hand-over fails.
  EXPECT_FALSE(inbound->try_send(boost::system::error_code{}, Value{{"type", "direct_session.start"}}));
  EXPECT_TRUE(neighbours->calls.empty());
}

TEST_F(RouterTest, ClosedChannelEndsTheRouterAndCancelsWaitingStarts) {
  start_router();
  runner->hold("e1");
  feed("execution.start", {{"execution_id", "e1"}, {"cli_session_id", "s"}});
  feed("execution.start", {{"execution_id", "e2"}, {"cli_session_id", "s"}});
  inbound->close();
  loop.drain();
  EXPECT_TRUE(router.done());
  runner->holds["e1"]->set();
  loop.drain();
  EXPECT_EQ(runner->events, (std::vector<std::string>{"start>e1"}));
}

TEST_F(RouterTest, StartLikeFramesRunInLanesAndStartsWaitForStops) {
  start_router();
  runner->hold("p1");
  feed("execution.pause", {{"execution_id", "p1"}});
  feed("execution.cancel", {{"execution_id", "p1"}});
  feed("execution.start", {{"execution_id", "e1"}, {"cli_session_id", "other"}});
  feed("runtime.prewarm", {{"context", {{"execution_id", "w1"}, {"cli_session_id", "w"}}}});
  EXPECT_EQ(runner->events, (std::vector<std::string>{"pause>p1"}));
  runner->holds["p1"]->set();
  loop.drain();
  EXPECT_EQ(runner->events, (std::vector<std::string>{"pause>p1", "pause<p1", "cancel>p1", "cancel<p1", "start>e1",
                                                      "start<e1", "start>w1", "start<w1"}));
  EXPECT_EQ(runner->starts[1], (Value{{"execution_id", "w1"}, {"cli_session_id", "w"}, {"is_prewarm", true}}));
  EXPECT_EQ(neighbours->marks,
            (std::vector<std::pair<std::string, std::string>>{{"e1", "execution_received"}, {"e1", "preflight_skipped"}}));
}

// An execution's start is in the companion's hands (and listed by the keepalives) from its
// frame's arrival until it has been handled: first while it waits in its lane, then while it runs.
// Warm-ups are not listed; a start the router drops when it ends leaves nothing behind.
TEST_F(RouterTest, StartsInFlightAreTrackedUntilHandled) {
  start_router();
  runner->hold("e1");
  feed("execution.start", {{"execution_id", "e1"}, {"cli_session_id", "s"}});
  feed("execution.start", {{"execution_id", "e2"}, {"cli_session_id", "s"}});
  feed("prompt.relay", {{"execution_id", "r1"}, {"cli_session_id", "s"}, {"message", {{"content", "hi"}}}});
  feed("runtime.prewarm", {{"context", {{"execution_id", "prewarm-1"}, {"cli_session_id", "s"}}}});
  EXPECT_EQ(runner->events, (std::vector<std::string>{"start>e1"}));
  EXPECT_EQ(runner->tracking->execution_ids(), (std::vector<std::string>{"e2", "r1", "e1"}));  // waiting, then running
  runner->holds["e1"]->set();
  loop.drain();
  EXPECT_EQ(runner->starts.size(), 4u);
  EXPECT_TRUE(runner->tracking->execution_ids().empty());

  runner->hold("e3");
  feed("execution.start", {{"execution_id", "e3"}, {"cli_session_id", "s"}});
  feed("execution.start", {{"execution_id", "e4"}, {"cli_session_id", "s"}});
  EXPECT_EQ(runner->tracking->execution_ids(), (std::vector<std::string>{"e4", "e3"}));
  inbound->close();
  loop.drain();
  EXPECT_TRUE(router.done());
  EXPECT_TRUE(runner->tracking->execution_ids().empty());
}

TEST_F(RouterTest, PromptRelayAndPrewarmDiscardReachTheRunner) {
  start_router();
  feed("prompt.relay", {{"execution_id", "r1"}, {"cli_session_id", "s1"},
                        {"message", {{"content", {{"text", "hello"}}}}}, {"space_id", "sp"}});
  feed("prompt.relay", {{"execution_id", "r2"}, {"cli_session_id", "s2"}, {"message", {{"content", ""}}},
                        {"agent_prompt", "do it"}});
  feed("prompt.relay", {{"execution_id", "r3"}, {"cli_session_id", "s3"}, {"message", {{"content", {"x"}}}},
                        {"images", {"img"}}, {"prompt", "kept"}});
  feed("prompt.relay", {{"execution_id", "r4"}, {"cli_session_id", ""}, {"message", {{"content", "x"}}}});
  feed("prompt.relay", {{"execution_id", "r5"}, {"cli_session_id", "s5"}, {"message", {{"content", ""}}}});
  feed("runtime.prewarm.discard", {{"cli_session_id", ""}});
  feed("runtime.prewarm.discard", {{"cli_session_id", "pw"}});
  ASSERT_EQ(runner->starts.size(), 3u);
  EXPECT_EQ(runner->starts[0],
            (Value{{"execution_id", "r1"}, {"cli_session_id", "s1"}, {"message", {{"content", {{"text", "hello"}}}}},
                   {"_korvel_legacy_space_id", "sp"}, {"prompt", "hello"}, {"resume", true}}));
  EXPECT_EQ(runner->starts[1]["prompt"], "");
  EXPECT_EQ(runner->starts[1]["agent_prompt"], "do it");
  EXPECT_EQ(runner->starts[2]["prompt"], "kept");
  EXPECT_EQ(runner->starts[2]["resume"], true);
  EXPECT_EQ(logs.count("prompt.relay missing cli_session_id"), 1);
  EXPECT_EQ(logs.count("prompt.relay has empty content"), 1);
  EXPECT_EQ(logs.count("prompt.relay: exec=r2 cli_session=s2 prompt_len=5"), 1);
  EXPECT_EQ(runner->discards, (std::vector<std::string>{"pw"}));
}

TEST_F(RouterTest, PromptRelayWithoutAnExecutionGoesIntoTheSessionsRuntime) {
  start_router();
  runner->inject_result = false;
  feed("prompt.relay", {{"cli_session_id", "s1"}, {"message", {{"content", "go on"}}}});
  feed("prompt.relay", {{"cli_session_id", "s2"}, {"message", {{"content", "see this"}}}, {"images", {"img"}}});
  EXPECT_TRUE(runner->starts.empty());
  EXPECT_EQ(runner->injected, (std::vector<std::pair<std::string, Value>>{{"s1", "go on"}}));
  EXPECT_EQ(logs.count("prompt.relay: session s1 did not take the relayed prompt"), 1);
  EXPECT_EQ(logs.count("prompt.relay without execution_id cannot carry images into session s2"), 1);
}

TEST_F(RouterTest, ExecutionStartContextIsPreparedForTheGate) {
  start_router();
  feed("execution.start", {{"context", nullptr}, {"execution_id", "outer"}});
  feed("execution.start", {{"execution_id", "e1"}, {"space_id", nullptr}, {"suppress_directory_permissions", true},
                           {"directories", {"relative/dir"}}, {"project_id", "p"}});
  feed("execution.start", {{"execution_id", "e2"}, {"suppress_directory_permissions", true},
                           {"directories", Value::array()}});
  ASSERT_EQ(runner->starts.size(), 3u);
  EXPECT_TRUE(runner->starts[0].is_null());
  EXPECT_EQ(runner->starts[1], (Value{{"execution_id", "e1"}, {"suppress_directory_permissions", true},
                                      {"directories", Value::array()}, {"project_id", "p"}}));
  EXPECT_EQ(runner->starts[2]["directories"], Value::array());
  EXPECT_EQ(neighbours->marks, (std::vector<std::pair<std::string, std::string>>{
                                   {"e1", "execution_received"}, {"e1", "preflight_skipped"},
                                   {"e2", "execution_received"}, {"e2", "preflight_skipped"}}));
  EXPECT_TRUE(outbound->frames.empty());  // a relative folder never runs git
}

TEST(StartScopeTest, ScopeAndLegacySpaceId) {
  namespace st = mr::start;
  using K = mr::StartScope::Kind;
  EXPECT_EQ(st::context_space_id({{"space_id", "s"}, {"_korvel_legacy_space_id", "old"}}),
            (Value{{"_korvel_legacy_space_id", "s"}}));
  EXPECT_EQ(st::context_space_id({{"space_id", nullptr}}), Value::object());
  EXPECT_EQ(st::context_space_id(Value("x")), Value("x"));
  EXPECT_EQ(st::start_scope({{"project_id", "p"}, {"space_id", "s"}}), (mr::StartScope{K::Project, "p"}));
  EXPECT_EQ(st::start_scope({{"project_id", ""}, {"space_id", "s"}}), (mr::StartScope{K::Space, "s"}));
  EXPECT_EQ(st::start_scope({{"_korvel_legacy_space_id", 3}, {"space_id", "s"}}), mr::StartScope{});
  EXPECT_EQ(st::start_scope(Value()), mr::StartScope{});
  EXPECT_TRUE(mr::is_plain_absolute_path("/home/u/p"));
  for (const char* bad : {"", "//server/share", "\\\\server\\share", "/\\x", "relative", "C:\\work"}) {
    EXPECT_FALSE(mr::is_plain_absolute_path(bad)) << bad;
  }
}

// --- git: a real working tree, a fake git that hangs ---

class GitTest : public RouterTest {
 protected:
  void SetUp() override {
    auto r = base::process::run_and_capture({"git", "init", "-q", repo.path().string()});
    ASSERT_TRUE(r && r->status.success());
  }
  void run(boost::asio::awaitable<void> aw) { loop.run(std::move(aw)); }
  peers::TempDir repo{"korvel-router-git"};
};

TEST_F(GitTest, StartInAGitWorkingTreeAnnouncesTheGithubFrameBeforeTheStart) {
  std::string cwd = repo.path().string();
  run(mr::start::run_execution_start({{"execution_id", "e1"}, {"directories", {cwd, "/other"}}, {"space_id", "sp"}},
                                     ctx));
  ASSERT_EQ(outbound->frames.size(), 1u);
  EXPECT_EQ(outbound->frames[0], (Value{{"type", "github_frame.ensure"}, {"data", {{"cwd", cwd}, {"space_id", "sp"}}}}));
  ASSERT_EQ(runner->starts.size(), 1u);
  EXPECT_EQ(runner->starts[0]["_korvel_legacy_space_id"], "sp");
  ASSERT_TRUE(ctx->github_workspace->value);
  EXPECT_EQ(ctx->github_workspace->value->cwd, cwd);

  // Outside a working tree: no frame, the start goes on.
  peers::TempDir plain{"korvel-router-plain"};
  run(mr::start::run_execution_start({{"execution_id", "e2"}, {"cwd", plain.path().string()}, {"project_id", "p"}},
                                     ctx));
  EXPECT_EQ(outbound->frames.size(), 1u);
  EXPECT_EQ(runner->starts.size(), 2u);
}

TEST_F(GitTest, AHangingGitIsKilledAtItsTimeLimitAndTheStartGoesOn) {
  peers::TempDir bin{"korvel-router-bin"};
  auto script = bin / "git";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nexec sleep 30\n";
  }
  ::chmod(script.c_str(), 0755);
  ctx->git_program = script.string();
  auto done = std::make_shared<base::async::Event>();
  auto body = [](std::shared_ptr<mr::RouterContext> c, std::string cwd,
                 std::shared_ptr<base::async::Event> d) -> boost::asio::awaitable<void> {
    auto start = mr::start::run_execution_start({{"execution_id", "e1"}, {"cwd", cwd}, {"project_id", "p"}}, c);
    co_await std::move(start);
    d->set();
  };
  auto task = loop.spawn(body(ctx, repo.path().string(), done));
  EXPECT_FALSE(task.done());
  loop.advance(ctx->git_limit);
  loop.run([](std::shared_ptr<base::async::Event> d) -> boost::asio::awaitable<void> {
    auto w = d->wait();
    co_await std::move(w);
  }(done));
  EXPECT_TRUE(outbound->frames.empty());
  EXPECT_EQ(runner->starts.size(), 1u);
}

TEST_F(GitTest, GithubFrameReadyStartsTheWatcherAndKeepsTheBranchForTheSameFrame) {
  std::string cwd = repo.path().string();
  Value ready = {{"frame_id", "f1"}, {"cwd", cwd}, {"project_id", "p"}};
  run(mr::arms::github_frame_ready(*ctx, ready));
  ASSERT_EQ(neighbours->watches.size(), 1u);
  EXPECT_EQ(neighbours->watches[0].default_base_branch, "main");
  EXPECT_EQ(neighbours->watch_roots[0], std::filesystem::canonical(repo.path()).string());
  run(mr::arms::github_frame_view_branch(*ctx, {{"branch", "feature"}}));
  // github_frame.available with the same data restarts the watcher and keeps the branch.
  Value available = ready;
  available["default_base_branch"] = "";
  run(mr::arms::github_frame_ready(*ctx, available));
  EXPECT_EQ(neighbours->watcher_stops, 2);
  EXPECT_EQ(neighbours->watches[1].default_base_branch, "");
  EXPECT_EQ(ctx->git_watchers->viewed->branch, std::optional<std::string>("feature"));
  // Another frame clears it; a network path does nothing at all.
  run(mr::arms::github_frame_ready(*ctx, {{"frame_id", "f2"}, {"cwd", cwd}, {"project_id", "p"}}));
  EXPECT_FALSE(ctx->git_watchers->viewed->branch);
  run(mr::arms::github_frame_ready(*ctx, {{"frame_id", "f3"}, {"cwd", "//server/x"}, {"project_id", "p"}}));
  EXPECT_EQ(neighbours->watcher_stops, 3);
  run(mr::arms::github_frame_view_branch(*ctx, {{"branch", "b"}}));
  run(mr::arms::github_frame_view_branch(*ctx, {{"branch", 7}}));
  EXPECT_FALSE(ctx->git_watchers->viewed->branch);
}

}  // namespace
