// The start road: a start past admission through preparation, the live-runtime decision, capacity,
// the launch of a real child in each launch kind (the Node fake agents), the transport step, the
// first prompt and registration; the transports are test doubles of the seam.
#include "app_lib/companion_core/cli_runner/start_road.hpp"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/async/runtime.hpp"

#include "base/async/event.hpp"
#include "base/async/test_loop.hpp"
#include "base/process/pipe.hpp"
#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "app_lib/companion_core/cli_runner/agent_launch.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/idle_reclaim.hpp"
#include "peers/log_capture.hpp"
#include "peers/node_agents.hpp"
#include "peers/temp_dir.hpp"
#include "transport_doubles.hpp"

namespace start_road_test {

using namespace start_road_doubles;

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace road = app_lib::companion_core::cli_runner::start_road;
namespace ab = app_lib::companion_core::adapter_bridge;

constexpr const char* kStorageKey = "6d1c2b3a-4f5e-4a7b-8c9d-0e1f2a3b4c5d";

// Processes whose command line names `program` (the fake agents run as "node <program>"). Any
// process of the machine may end while its command line is read: the read then fails, and the
// process is not counted.
std::size_t processes_running(const std::string& program) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmdline;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) cmdline.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    if (cmdline.find(program) != std::string::npos) ++count;
  }
  return count;
}

struct Frames {
  std::mutex mutex;
  std::vector<json> frames;
  cr::FrameSink sink() {
    return [this](json frame) -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
      co_return;
    };
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f["type"]);
    return out;
  }
  json of(std::string_view type) {
    std::lock_guard lock(mutex);
    for (const auto& f : frames)
      if (f["type"] == type) return f;
    return nullptr;
  }
};

// The bridge double: what it prepared and released.
struct Bridge {
  std::mutex mutex;
  std::vector<json> contexts;
  std::vector<std::string> released;
  std::vector<std::pair<std::string, std::string>> purged;  // (adapter type, storage key)
  std::vector<json> bound;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> fail;
  std::optional<std::string> fail_bind;
  std::function<asio::awaitable<void>()> during_prepare;
  int counter = 0;
};

class StartRoad : public ::testing::Test {
 public:
  base::async::TestLoop loop;
  peers::NodeAgents agents;
  peers::TempDir work{"korvel-start-road"};
  Frames frames;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>();
  std::shared_ptr<cr::CliRunner> runner;
  std::chrono::seconds ready_budget = 20s;

  void make_runner(cr::TransportServices transports) {
    road::StartRoadOptions o;
    o.transports = std::move(transports);
    auto b = bridge;
    o.prepare = [b](json context) -> asio::awaitable<std::expected<ab::PreparedRun, std::string>> {
      std::function<asio::awaitable<void>()> hook;
      {
        std::lock_guard lock(b->mutex);
        b->contexts.push_back(context);
        hook = b->during_prepare;
      }
      if (hook) {
        auto during = hook();
        co_await std::move(during);
      }
      std::lock_guard lock(b->mutex);
      if (b->fail) co_return std::unexpected(*b->fail);
      ab::PreparedRun run;
      run.agent_token_id = "tok-" + std::to_string(++b->counter);
      run.prepared.args = b->args;
      run.prepared.env = {b->env.begin(), b->env.end()};
      run.prepared.context = context;
      run.prepared.mcp_hash = "hash-1";
      co_return run;
    };
    o.release = [b](ab::PreparedRun run) -> asio::awaitable<void> {
      std::lock_guard lock(b->mutex);
      b->released.push_back(run.agent_token_id);
      co_return;
    };
    o.bind_identity = [b](const ab::PreparedExecution&, const json& data) -> std::expected<void, std::string> {
      std::lock_guard lock(b->mutex);
      b->bound.push_back(data);
      if (b->fail_bind) return std::unexpected(*b->fail_bind);
      return {};
    };
    o.codex_ready_budget = ready_budget;
    o.opencode_ready_budget = ready_budget;
    cr::CliRunnerOptions options;
    options.send = frames.sink();
    options.purge_storage = [b](std::string adapter, base::text::Uuid key) -> asio::awaitable<void> {
      std::lock_guard lock(b->mutex);
      b->purged.emplace_back(std::move(adapter), key.canonical());
      co_return;
    };
    options.launchers = road::launchers(std::move(o));
    runner = cr::CliRunner::create(std::move(options));
  }

  void use_claude() {
    bridge->args = {agents.program("claude").string(), "-p", "--input-format", "stream-json", "--output-format",
                    "stream-json"};
    bridge->env = {{"PATH", agents.path_env()}, {"KORVEL_EXECUTION_ID", "exec-1"}};
  }

  json start_data(std::string adapter, std::string execution_id = "exec-1") {
    return json{{"execution_id", std::move(execution_id)},
                {"adapter_type", std::move(adapter)},
                {"agent_key", "builder"},
                {"project_id", "proj-1"},
                {"runtime_storage_key", kStorageKey},
                {"prompt", "hello agent"}};
  }

  void start(json data) { loop.run(runner->handle_execution_start(std::move(data))); }

  std::size_t live() {
    return loop.run([](std::shared_ptr<cr::CliRunner> r) -> asio::awaitable<std::size_t> {
      auto locking = r->runtime_registry().lock();
      auto table = co_await std::move(locking);
      co_return table->entries.size() + table->reservations.size();
    }(runner));
  }

  void TearDown() override {
    if (runner) loop.run(runner->shutdown_runners());
  }
};

TEST_F(StartRoad, StdioStartDeliversTheFirstPromptAsAUserLineAndRegistersTheRuntime) {
  use_claude();
  bridge->env["SSH_AUTH_SOCK"] = "/tmp/agent.sock";
  make_runner(doubles(seen));
  peers::LogCapture logs;
  start(start_data("claude_cli"));

  EXPECT_EQ(frames.types(), (std::vector<std::string>{"execution.accepted", "execution.prompt_delivered"}));
  EXPECT_EQ(frames.of("execution.accepted")["data"],
            (json{{"execution_id", "exec-1"}, {"agent_key", "builder"}, {"cli_session_id", ""}, {"project_id", "proj-1"}}));
  EXPECT_EQ(live(), 1u);
  loop.run(seen->reader_done.wait());
  // The fake agent read exactly the prompt, and its answer reached the reader.
  auto prompts = agents.records("claude", "prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["content"], "hello agent");
  auto started = agents.records("claude", "start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(started[0]["env"].contains("SSH_AUTH_SOCK"));
  EXPECT_EQ(started[0]["env"]["KORVEL_EXECUTION_ID"], "exec-1");
  ASSERT_FALSE(seen->stdout_lines.empty());
  EXPECT_NE(seen->stdout_lines.back().find("Fake reply 1: hello agent"), std::string::npos);
  EXPECT_EQ(seen->readers, (std::vector<std::string>{kStorageKey}));
  EXPECT_TRUE(bridge->released.empty());  // the runtime holds its run
  bool summary = false;
  for (const auto& r : logs.records())
    if (r.message.starts_with("Execution exec-1 started (agent=builder, session=, cli=claude, model=unknown, mode=stdin)"))
      summary = true;
  EXPECT_TRUE(summary);

  // A replay of the delivered start is answered from the record: accepted, then the same receipt.
  const json receipt = frames.of("execution.prompt_delivered");
  start(start_data("claude_cli"));
  const auto types = frames.types();
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[2], "execution.accepted");
  EXPECT_EQ(frames.frames[3], receipt);
  EXPECT_EQ(agents.records("claude", "start").size(), 1u);
}

TEST_F(StartRoad, EmptyPromptRegistersAnIdleRuntimeWithoutDelivery) {
  use_claude();
  make_runner(doubles(seen));
  auto data = start_data("claude_cli");
  data["prompt"] = "";
  start(std::move(data));
  EXPECT_EQ(frames.types(), (std::vector<std::string>{"execution.accepted"}));
  EXPECT_EQ(live(), 1u);
  EXPECT_TRUE(seen->prompts.empty());
}

// Each way a start fails before it runs: the frames it sends and whether its run was released.
struct FailureCase {
  const char* name;
  std::function<void(StartRoad&, json&)> arrange;
  std::vector<std::string> frames;
  json last_data;  // the last frame's data
  bool released;
};

TEST_F(StartRoad, FailuresEndTheStartWithTheirFramesAndGiveTheRunBack) {
  const std::vector<FailureCase> cases = {
      {"bridge fails",
       [](StartRoad& t, json&) { t.bridge->fail = "agent_not_found: no claude"; },
       {"execution.failed"},
       {{"execution_id", "exec-1"}, {"error", "agent_not_found: no claude"}},
       false},
      {"empty arguments",
       [](StartRoad& t, json&) { t.bridge->args.clear(); },
       {"execution.failed"},
       {{"execution_id", "exec-1"}, {"error", "Adapter returned empty args"}, {"error_kind", "validation_error"}},
       true},
      {"identity not bindable",
       [](StartRoad& t, json&) { t.bridge->fail_bind = "root moved"; },
       {"execution.failed"},
       {{"execution_id", "exec-1"},
        {"error", "Exact execution identity unavailable: root moved"},
        {"error_kind", "identity_binding_failed"}},
       true},
      {"program missing",
       [](StartRoad& t, json&) { t.bridge->args = {(t.work.path() / "no-such-agent").string()}; },
       {"execution.failed"},
       {{"execution_id", "exec-1"},
        {"error", "Failed to spawn CLI: No such file or directory (os error 2)"},
        {"error_kind", "spawn_failed"}},
       true},
      {"an image that cannot be loaded",
       [](StartRoad&, json& data) { data["images"] = json::array({{{"url", 5}, {"original_filename", "shot.png"}}}); },
       {"execution.failed"},
       {{"execution_id", "exec-1"}, {"error", "Could not load attachment \"shot.png\""}, {"error_kind", "attachment_error"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.frames.clear();
    bridge = std::make_shared<Bridge>();
    use_claude();
    make_runner(doubles(seen));
    json data = start_data("claude_cli");
    c.arrange(*this, data);
    start(std::move(data));
    EXPECT_EQ(frames.types(), c.frames);
    if (!frames.frames.empty()) EXPECT_EQ(frames.frames.back()["data"], c.last_data);
    EXPECT_EQ(bridge->released.size(), c.released ? 1u : 0u);
    EXPECT_EQ(live(), 0u);
    loop.run(runner->shutdown_runners());
  }
}

TEST_F(StartRoad, FailedFirstPromptIsAcceptedThenFailedAndLeavesNoProcess) {
  use_claude();
  make_runner(doubles(seen, std::string("Broken pipe (os error 32)")));
  start(start_data("claude_cli"));
  EXPECT_EQ(frames.types(), (std::vector<std::string>{"execution.accepted", "execution.failed"}));
  EXPECT_EQ(frames.of("execution.failed")["data"],
            (json{{"execution_id", "exec-1"},
                  {"error", "Failed to send initial prompt: Broken pipe (os error 32)"},
                  {"error_kind", "transport_error"}}));
  EXPECT_EQ(bridge->released.size(), 1u);
  EXPECT_EQ(live(), 0u);
  // Ended (and reaped) before the start returned.
  EXPECT_EQ(processes_running(agents.program("claude").string()), 0u);
}

TEST_F(StartRoad, StartCancelledDuringPreparationSendsNothingAndReleasesItsRun) {
  use_claude();
  make_runner(doubles(seen));
  bridge->during_prepare = [this]() -> asio::awaitable<void> {
    // The cancel arrives while the bridge works.
    auto cancelling = runner->cancel_execution(json{{"execution_id", "exec-1"}}, false);
    co_await std::move(cancelling);
  };
  start(start_data("claude_cli"));
  EXPECT_TRUE(frames.types().empty());
  EXPECT_EQ(bridge->released.size(), 1u);
  EXPECT_EQ(live(), 0u);
}

TEST_F(StartRoad, KindWithoutItsTransportIsRefusedBeforePreparation) {
  use_claude();
  make_runner(cr::TransportServices{});
  start(start_data("codex_cli"));
  EXPECT_EQ(frames.types(), (std::vector<std::string>{"execution.failed"}));
  EXPECT_EQ(frames.of("execution.failed")["data"]["error"],
            "This Korvel build cannot start codex_cli agents yet, so the agent did not start.");
  EXPECT_TRUE(bridge->contexts.empty());
}

TEST_F(StartRoad, ClaudeStartWithAWarmRuntimeKeyIsPreparedWithoutResume) {
  use_claude();
  make_runner(doubles(seen));
  auto data = start_data("claude_cli");
  data["resume"] = true;
  data["prewarm_key"] = "warm-1";
  start(data);
  ASSERT_EQ(bridge->contexts.size(), 1u);
  EXPECT_EQ(bridge->contexts[0]["resume"], false);
}

TEST_F(StartRoad, CodexServerStartListensOnItsPortAndReportsRunningBeforeAccepted) {
  bridge->args = {agents.program("codex").string(), "app-server"};
  bridge->env = {{"KORVEL_ADAPTER_MODE", "server"}, {"CODEX_HOME", (work / "codex-home").string()}};
  make_runner(doubles(seen));
  start(start_data("codex_cli"));

  EXPECT_EQ(frames.types(), (std::vector<std::string>{"execution.status", "execution.accepted",
                                                      "execution.prompt_delivered"}));
  EXPECT_EQ(frames.of("execution.accepted")["data"]["cli_session_id"], "thread-1");
  EXPECT_EQ(frames.of("execution.accepted")["data"]["resume_fallback"], false);
  auto started = agents.records("codex", "start");
  ASSERT_EQ(started.size(), 1u);
  const auto argv = started[0]["argv"];
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[2], "--listen");
  ASSERT_EQ(seen->threads.size(), 1u);
  EXPECT_EQ(argv[3], seen->threads[0].url);
  EXPECT_EQ(seen->transcript, (work / "codex-home").string());
  EXPECT_EQ(seen->prompts, (std::vector<json>{"hello agent"}));
  EXPECT_EQ(live(), 1u);
}

TEST_F(StartRoad, OpenCodeFallbackRebindsTheIdentityAndCredentialsStayOutOfTheAddress) {
  bridge->args = {agents.program("opencode").string(), "serve", "--hostname", "127.0.0.1"};
  bridge->env = {{"KORVEL_ADAPTER_MODE", "server"},
                 {"OPENCODE_SERVER_USERNAME", "opencode"},
                 {"OPENCODE_SERVER_PASSWORD", "s3cret-pass"}};
  make_runner(doubles(seen, std::nullopt, true));
  auto data = start_data("opencode_cli");
  data["cli_session_id"] = "ses-old";
  data["resume"] = true;
  start(data);

  EXPECT_EQ(frames.types(), (std::vector<std::string>{"execution.status", "execution.accepted",
                                                      "execution.prompt_delivered"}));
  EXPECT_EQ(frames.of("execution.accepted")["data"]["resume_fallback"], true);
  EXPECT_EQ(frames.of("execution.accepted")["data"]["cli_session_id"], "ses-new");
  auto started = agents.records("opencode", "start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["argv"][4], "--port");
  ASSERT_EQ(seen->endpoints.size(), 1u);
  EXPECT_EQ(seen->endpoints[0].base_url, "http://127.0.0.1:" + started[0]["argv"][5].get<std::string>());
  EXPECT_EQ(seen->endpoints[0].authorization.rfind("Basic ", 0), 0u);
  EXPECT_EQ(seen->resumed, (std::vector<std::string>{"ses-old"}));
  // Bound once before the spawn, then again to the new session.
  ASSERT_EQ(bridge->bound.size(), 2u);
  EXPECT_EQ(bridge->bound[1]["cli_session_id"], "ses-new");
  EXPECT_TRUE(agents.records("opencode", "violation").empty());
}

// A registry entry under the start's storage key.
cr::RuntimeEntry live_entry(std::string project, std::optional<cr::SessionCloseReason> closing) {
  cr::RuntimeEntry e;
  e.key = kStorageKey;
  e.runtime_storage_key = kStorageKey;
  e.execution_id = "exec-old";
  e.launch_execution_id = "exec-old";
  e.agent_key = "builder";
  e.project_id = std::move(project);
  e.idle = true;
  e.mcp_hash = "hash-1";
  e.set_generation(cr::IdentityGeneration::random());
  if (closing) e.close = cr::CloseTicket{"ticket", *closing};
  return e;
}

TEST_F(StartRoad, LiveRuntimeOfTheStorageIdentityDecidesTheStart) {
  struct Case {
    const char* name;
    std::string project;
    std::optional<cr::SessionCloseReason> closing;
    std::vector<std::string> frames;
    std::string error_kind;
  };
  const std::vector<Case> cases = {
      {"other context", "proj-other", std::nullopt, {"execution.failed"}, "runtime_identity_collision"},
      {"closing for a cancel", "proj-1", cr::SessionCloseReason::Cancel, {"execution.failed"}, "runtime_closing"},
      {"closing for dormancy", "proj-1", cr::SessionCloseReason::Dormancy, {"execution.accepted", "execution.queued"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.frames.clear();
    bridge = std::make_shared<Bridge>();
    use_claude();
    make_runner(doubles(seen));
    loop.run([](std::shared_ptr<cr::CliRunner> r, cr::RuntimeEntry e) -> asio::awaitable<void> {
      auto locking = r->runtime_registry().lock();
      auto table = co_await std::move(locking);
      table->entries.emplace(e.key, std::move(e));
    }(runner, live_entry(c.project, c.closing)));
    start(start_data("claude_cli"));
    EXPECT_EQ(frames.types(), c.frames);
    if (!c.error_kind.empty()) EXPECT_EQ(frames.frames.back()["data"]["error_kind"], c.error_kind);
    EXPECT_EQ(bridge->released.size(), 1u);
    EXPECT_EQ(live(), 1u);  // the live runtime is left alone
    EXPECT_TRUE(agents.records("claude", "start").empty());
    loop.run(runner->shutdown_runners());
  }
}

TEST(AgentLaunch, ArgumentsAndModesOfTheThreeKinds) {
  namespace al = cr::agent_launch;
  EXPECT_EQ(al::launch_kind_of(true, "codex_cli"), al::LaunchKind::CodexAppServer);
  EXPECT_EQ(al::launch_kind_of(true, "claude_cli"), al::LaunchKind::OpenCodeServer);
  EXPECT_EQ(al::launch_kind_of(false, "codex_cli"), al::LaunchKind::Stdio);
  EXPECT_EQ(al::launch_arguments({"codex", "app-server"}, al::LaunchKind::CodexAppServer, 4242),
            (std::vector<std::string>{"codex", "app-server", "--listen", "ws://127.0.0.1:4242"}));
  EXPECT_EQ(al::launch_arguments({"opencode", "serve"}, al::LaunchKind::OpenCodeServer, 80),
            (std::vector<std::string>{"opencode", "serve", "--port", "80"}));
  EXPECT_EQ(al::launch_arguments({"claude"}, al::LaunchKind::Stdio, 0), (std::vector<std::string>{"claude"}));
  ab::PreparedExecution prepared;
  for (const char* mode : {"Server", "stdio", ""}) {
    prepared.env["KORVEL_ADAPTER_MODE"] = mode;
    EXPECT_FALSE(al::prepared_adapter_mode_is_server(prepared)) << mode;
  }
  prepared.env["KORVEL_ADAPTER_MODE"] = "server";
  EXPECT_TRUE(al::prepared_adapter_mode_is_server(prepared));
  EXPECT_EQ(al::last_path_segment("/usr/local/bin/claude"), "claude");
  EXPECT_EQ(al::last_path_segment("claude"), "claude");
}

}  // namespace start_road_test

namespace start_road_test {

// The claim is checked again at fixed points of the launch; a cancel that lands in between ends
// the start without a failure frame and leaves no process or runtime behind.
TEST_F(StartRoad, CancelDuringTheLaunchEndsTheStartQuietly) {
  struct Case {
    const char* name;
    std::string adapter;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      // Cancelled while the first prompt is written: checked again before registration.
      {"stdio, during the first prompt", "claude_cli", {"execution.accepted", "execution.prompt_delivered"}},
      // Cancelled while the thread starts: checked right after the connection.
      {"codex, during the thread start", "codex_cli", {"execution.status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.frames.clear();
    bridge = std::make_shared<Bridge>();
    if (c.adapter == "claude_cli") {
      use_claude();
    } else {
      bridge->args = {agents.program("codex").string(), "app-server"};
      bridge->env = {{"KORVEL_ADAPTER_MODE", "server"}};
    }
    auto t = doubles(seen);
    auto cancel = [this]() -> asio::awaitable<void> {
      auto cancelling = runner->cancel_execution(json{{"execution_id", "exec-1"}}, false);
      co_await std::move(cancelling);
    };
    auto send_turn = t.send_user_turn;
    t.send_user_turn = [send_turn, cancel](base::process::PipeWriter& in,
                                           json content) -> asio::awaitable<std::expected<void, std::string>> {
      auto sending = send_turn(in, std::move(content));
      auto sent = co_await std::move(sending);
      auto cancelling = cancel();
      co_await std::move(cancelling);
      co_return sent;
    };
    auto thread = t.start_codex_thread;
    t.start_codex_thread = [thread, cancel](cr::CodexThreadRequest request)
        -> asio::awaitable<std::expected<cr::ConnectedSession, std::string>> {
      auto cancelling = cancel();
      co_await std::move(cancelling);
      auto starting = thread(std::move(request));
      co_return co_await std::move(starting);
    };
    make_runner(std::move(t));
    start(start_data(c.adapter));
    EXPECT_EQ(frames.types(), c.frames);
    EXPECT_EQ(live(), 0u);
    EXPECT_EQ(bridge->released.size(), 1u);
    EXPECT_EQ(processes_running(agents.program(c.adapter == "claude_cli" ? "claude" : "codex").string()), 0u);
    loop.run(runner->shutdown_runners());
  }
}

// A start queued at capacity gives its run back and is prepared again, with a new agent token,
// when the dispatcher runs it.
TEST_F(StartRoad, QueuedStartIsPreparedAgainWhenItRuns) {
  use_claude();
  make_runner(doubles(seen));
  loop.run([](std::shared_ptr<cr::CliRunner> r) -> asio::awaitable<void> {
    auto locking = r->runtime_registry().lock();
    auto table = co_await std::move(locking);
    table->capacity = 1;
  }(runner));
  start(start_data("claude_cli", "exec-1"));
  auto second = start_data("claude_cli", "exec-2");
  second["runtime_storage_key"] = "7e6d5c4b-3a29-4810-8f7e-6d5c4b3a2918";
  start(second);
  EXPECT_EQ(frames.types(), (std::vector<std::string>{"execution.accepted", "execution.prompt_delivered",
                                                      "execution.accepted", "execution.queued"}));
  EXPECT_EQ(bridge->released, (std::vector<std::string>{"tok-2"}));

  // The first runtime ends; the queued start runs on a fresh preparation.
  loop.run([](std::shared_ptr<cr::CliRunner> r) -> asio::awaitable<void> {
    std::string key, entry_id;
    {
      auto locking = r->runtime_registry().lock();
      auto table = co_await std::move(locking);
      key = table->entries.begin()->first;
      entry_id = table->entries.begin()->second.entry_id;
    }
    auto stopping = r->stop_runtime(key, entry_id, cr::SessionCloseReason::RuntimeStop);
    co_await std::move(stopping);
    auto dispatching = r->dispatch_one_deferred();
    co_await std::move(dispatching);
  }(runner));
  ASSERT_EQ(bridge->contexts.size(), 3u);
  EXPECT_EQ(bridge->contexts[2]["execution_id"], "exec-2");
  EXPECT_EQ(bridge->counter, 3);
  const auto types = frames.types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
            (std::vector<std::string>{"execution.accepted", "execution.prompt_delivered"}));
  EXPECT_EQ(live(), 1u);
}

// Many starts at once on the multi-threaded runtime against a capacity of two: every execution
// is answered once, no more runtimes run than the capacity allows, and every queued run is given
// back.
TEST(StartRoadConcurrency, StartsOnThePoolRespectTheCapacity) {
  peers::NodeAgents agents;
  Frames frames;
  auto seen = std::make_shared<Seen>();
  std::atomic<int> prepared{0};
  std::atomic<int> released{0};
  road::StartRoadOptions o;
  o.transports = doubles(seen);
  const std::vector<std::string> args = {agents.program("claude").string(), "-p", "--input-format", "stream-json",
                                         "--output-format", "stream-json"};
  o.prepare = [&prepared, args](json context) -> asio::awaitable<std::expected<ab::PreparedRun, std::string>> {
    ab::PreparedRun run;
    run.agent_token_id = "tok-" + std::to_string(++prepared);
    run.prepared.args = args;
    run.prepared.context = std::move(context);
    run.prepared.mcp_hash = "h";
    co_return run;
  };
  o.release = [&released](ab::PreparedRun) -> asio::awaitable<void> {
    ++released;
    co_return;
  };
  o.bind_identity = [](const ab::PreparedExecution&, const json&) -> std::expected<void, std::string> { return {}; };
  cr::CliRunnerOptions options;
  options.send = frames.sink();
  options.executor = base::async::default_runtime().executor();
  options.launchers = road::launchers(std::move(o));
  auto runner = cr::CliRunner::create(std::move(options));
  auto& rt = base::async::default_runtime();
  rt.block_on([](std::shared_ptr<cr::CliRunner> r) -> asio::awaitable<void> {
    auto locking = r->runtime_registry().lock();
    auto table = co_await std::move(locking);
    table->capacity = 2;
  }(runner));

  constexpr int kStarts = 6;
  std::vector<std::future<void>> running;
  for (int i = 0; i < kStarts; ++i) {
    json data = {{"execution_id", "exec-" + std::to_string(i)},
                 {"adapter_type", "claude_cli"},
                 {"runtime_storage_key", fmt::format("00000000-0000-4000-8000-{:012}", i)},
                 {"prompt", "p"}};
    running.push_back(asio::co_spawn(rt.executor(), runner->handle_execution_start(std::move(data)), asio::use_future));
  }
  for (auto& f : running) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);

  std::map<std::string, std::vector<std::string>> by_execution;
  {
    std::lock_guard lock(frames.mutex);
    for (const auto& f : frames.frames) by_execution[f["data"]["execution_id"]].push_back(f["type"]);
  }
  ASSERT_EQ(by_execution.size(), static_cast<std::size_t>(kStarts));
  int delivered = 0, queued = 0;
  for (const auto& [id, types] : by_execution) {
    if (types == std::vector<std::string>{"execution.accepted", "execution.prompt_delivered"}) ++delivered;
    else if (types == std::vector<std::string>{"execution.accepted", "execution.queued"}) ++queued;
    else ADD_FAILURE() << id << " got " << ::testing::PrintToString(types);
  }
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ(queued, kStarts - 2);
  EXPECT_EQ(released.load(), kStarts - 2);
  rt.block_on(runner->shutdown_runners());
}

}  // namespace start_road_test

namespace start_road_test {

// Warm-ups send no execution frames: a Claude warm-up runs the initialisation handshake and is
// announced once registered; a subprocess kind is not warmed at all; a failed handshake leaves
// nothing behind.
TEST_F(StartRoad, WarmUpsAreAnnouncedOrSkippedWithoutExecutionFrames) {
  struct Case {
    const char* name;
    std::string adapter;
    bool init_fails;
    std::vector<std::string> frames;
    std::size_t live;
  };
  const std::vector<Case> cases = {
      {"claude warm-up", "claude_cli", false, {"runtime.prewarmed"}, 1},
      {"claude handshake fails", "claude_cli", true, {}, 0},
      {"codex as a subprocess", "codex_cli", false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.frames.clear();
    bridge = std::make_shared<Bridge>();
    use_claude();
    auto t = doubles(seen);
    std::atomic<int> handshakes{0};
    t.claude_initialize = [&handshakes, fails = c.init_fails](std::chrono::seconds budget, base::process::PipeReader&,
                                                              base::process::PipeWriter&, std::vector<std::string> names)
        -> asio::awaitable<std::expected<json, std::string>> {
      ++handshakes;
      EXPECT_EQ(budget, 45s);
      EXPECT_TRUE(names.empty());  // no MCP configuration in this run
      if (fails) co_return std::unexpected(std::string("Claude initialization timed out"));
      co_return json{{"commands", json::array()}};
    };
    make_runner(std::move(t));
    auto data = start_data(c.adapter, "prewarm-1234");
    data["is_prewarm"] = true;
    data["prompt"] = "";
    start(std::move(data));
    EXPECT_EQ(frames.types(), c.frames);
    EXPECT_EQ(live(), c.live);
    EXPECT_EQ(handshakes.load(), c.adapter == "claude_cli" ? 1 : 0);
    EXPECT_EQ(bridge->released.size(), c.live == 0 ? 1u : 0u);
    if (c.live == 1) {
      EXPECT_EQ(frames.of("runtime.prewarmed")["data"]["runtime_ready"], true);
    }
    loop.run(runner->shutdown_runners());
  }
}

// A warm-up reclaimed while idle purges the storage its prepared run names; one that resumes an
// earlier session keeps it.
TEST_F(StartRoad, AReclaimedWarmUpPurgesTheStorageOfItsPreparedRun) {
  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resuming warm-up" : "fresh warm-up");
    bridge = std::make_shared<Bridge>();
    use_claude();
    make_runner(doubles(seen));
    auto data = start_data("claude_cli", "prewarm-1234");
    data["is_prewarm"] = true;
    data["prompt"] = "";
    if (resume) data["prewarm_resume"] = true;
    start(std::move(data));
    ASSERT_EQ(live(), 1u);
    EXPECT_TRUE(loop.run(cr::idle_reclaim::reclaim_idle_session(runner, /*prewarm_only=*/true)));
    EXPECT_EQ(live(), 0u);
    const std::vector<std::pair<std::string, std::string>> purged =
        resume ? std::vector<std::pair<std::string, std::string>>{}
               : std::vector<std::pair<std::string, std::string>>{{"claude_cli", kStorageKey}};
    EXPECT_EQ(bridge->purged, purged);
    EXPECT_EQ(bridge->released, (std::vector<std::string>{"tok-1"}));
    loop.run(runner->shutdown_runners());
  }
}

}  // namespace start_road_test

namespace start_road_test {

// A server that never comes up fails its start after the budget, with the readiness check's text
// and no error kind, and leaves no process behind.
TEST_F(StartRoad, ServerThatNeverListensFailsAfterItsBudget) {
  struct Case {
    std::string adapter;
    std::string prefix;
  };
  for (const auto& c : {Case{"codex_cli", "Codex startup failed: Codex app server on port "},
                        Case{"opencode_cli", "Server startup failed: OpenCode server not ready after 1s"}}) {
    SCOPED_TRACE(c.adapter);
    frames.frames.clear();
    bridge = std::make_shared<Bridge>();
    bridge->args = {"sleep", "30"};
    bridge->env = {{"KORVEL_ADAPTER_MODE", "server"}, {"PATH", "/usr/bin:/bin"}};
    ready_budget = 1s;
    make_runner(doubles(seen));
    start(start_data(c.adapter));
    EXPECT_EQ(frames.types(), (std::vector<std::string>{"execution.status", "execution.failed"}));
    const json failed = frames.of("execution.failed")["data"];
    EXPECT_FALSE(failed.contains("error_kind"));
    // The free port is chosen before the agent starts; a parallel test may take it first, and
    // then the start is refused as held by another process instead of timing out.
    const std::string error = failed["error"].get<std::string>();
    const bool stolen = error.ends_with("is held by another process");
    EXPECT_TRUE(error.starts_with(c.prefix) || stolen) << error;
    EXPECT_EQ(bridge->released.size(), 1u);
    EXPECT_EQ(live(), 0u);
    loop.run(runner->shutdown_runners());
  }
}

}  // namespace start_road_test
