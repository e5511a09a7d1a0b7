// The Claude Code stream transport end to end over real pipes: a scripted fake `claude` child, a
// registered runtime entry and a recording frame sink. Frames are compared byte for byte, in
// order. Runs on the multi-threaded runtime.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "base/json/text.hpp"
#include "base/process/process.hpp"
#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "app_lib/companion_core/cli_runner/claude_initialize.hpp"
#include "app_lib/companion_core/cli_runner/claude_stream_lines.hpp"
#include "app_lib/companion_core/cli_runner/claude_tool_use_owners.hpp"
#include "app_lib/companion_core/cli_runner/claude_transport.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/prompt_delivery.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader.hpp"
#include "peers/claude_sessions.hpp"
#include "peers/fake_agent.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace claude_transport_test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace pd = app_lib::companion_core::cli_runner::prompt_delivery;
namespace sessions = peers::claude_sessions;

bool contains_log(const peers::LogCapture& logs, std::string_view text) {
  for (const auto& r : logs.records())
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

struct FrameLog {
  std::mutex mutex;
  std::vector<std::string> frames;  // compact JSON, in send order
  cr::FrameSink sink() {
    return [this](json frame) -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      frames.push_back(base::json::dump(frame));
      co_return;
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return frames;
  }
};

std::string ev(const std::string& execution, const std::string& event) {
  return R"({"data":{"event":)" + event + R"(,"execution_id":")" + execution + R"("},"type":"stream.event"})";
}

const std::string kInit =
    R"({"slash_commands":["compact","review"],"subtype":"init","tools":["Task","SendMessage","Skill","Bash"],"type":"system"})";

// The stream.event frames of sessions::text_turn_steps for one execution.
std::vector<std::string> text_turn_frames(const std::string& e, const std::string& msg = "msg_1",
                                          const std::string& head = "Hel", const std::string& text = "Hello") {
  return {
      ev(e, kInit),
      ev(e, R"({"event":{"message":{"id":")" + msg + R"("},"type":"message_start"},"type":"stream_event"})"),
      ev(e, R"({"event":{"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"},"type":"stream_event"})"),
      ev(e, R"({"_streaming":true,"item_id":")" + msg + R"(:0","message":{"content":[{"text":")" + head +
                R"(","type":"text"}]},"type":"assistant"})"),
      ev(e, R"({"_streaming":true,"item_id":")" + msg + R"(:0","message":{"content":[{"text":")" + text +
                R"(","type":"text"}]},"type":"assistant"})"),
      ev(e, R"({"item_id":")" + msg + R"(:0","message":{"content":[{"text":")" + text + R"(","type":"text"}],"id":")" +
                msg + R"(","model":"claude-test","usage":{"cache_read_input_tokens":20000,"input_tokens":1000}},"type":"assistant"})"),
      ev(e, R"({"message":{"content":[{"id":"toolu_)" + msg + R"(","input":{"command":"ls"},"name":"Bash","type":"tool_use"}],"id":")" +
                msg + R"(_tool"},"type":"assistant"})"),
      ev(e, R"({"message":{"content":[{"content":"README.md","tool_use_id":"toolu_)" + msg +
                R"(","type":"tool_result"}],"role":"user"},"type":"user"})"),
  };
}

std::string completed(const std::string& e) {
  return R"({"data":{"cli_session_id":")" + std::string(sessions::kSessionId) + R"(","cost_usd":0.25,"execution_id":")" + e +
         R"(","usage":{"cache_read_input_tokens":20000,"context_used_tokens":21000,"context_window_max":200000,"input_tokens":21000,"model":"claude-test","output_tokens":5}},"type":"execution.completed"})";
}

const std::string kIdle = R"({"data":{"agent_key":"agent-a","project_id":"proj-1","state":"idle"},"type":"runtime.state"})";

struct Transport {
  base::async::Runtime& rt;
  FrameLog& log;
  std::shared_ptr<cr::CliRunner> runner;
  peers::FakeAgents agents;
  std::shared_ptr<cr::AgentChild> child;
  std::shared_ptr<pd::ClaudeStdin> input;
  std::unique_ptr<cr::ClaudeLineReader> lines;
  std::string key;
  cr::IdentityGeneration generation;
  std::mutex redispatch_mutex;
  std::vector<json> redispatched;
  bool redispatch_open = true;
  std::atomic<int> turn_ends{0};

  Transport(base::async::Runtime& runtime, FrameLog& frames, std::shared_ptr<cr::CliRunner> r, std::string k)
      : rt(runtime), log(frames), runner(std::move(r)), key(std::move(k)), generation(cr::IdentityGeneration::random()) {}

  void spawn(const json& script) {
    auto path = agents.add("claude", script);
    base::process::Command cmd({path.string(), "-p", "--output-format", "stream-json"});
    cmd.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Null);
    auto started = base::process::spawn(cmd);
    ASSERT_TRUE(started) << started.error();
    child = std::make_shared<cr::AgentChild>(std::move(*started));
    input = std::make_shared<pd::ClaudeStdin>(child->take_stdin());
    lines = std::make_unique<cr::ClaudeLineReader>(child->take_stdout());
  }

  std::expected<std::string, std::string> initialize(std::vector<std::string> servers = {}) {
    return rt.block_on(cr::claude_initialize::initialize_with_deadline(base::async::real_clock(), peers::kWaitTimeout, *lines, *input,
                                                                      std::move(servers)));
  }

  void send_turn(const json& content) {
    auto sent = rt.block_on(pd::send_user_turn(*input, content));
    ASSERT_TRUE(sent) << sent.error();
  }

  void register_entry(const std::string& execution_id, json metadata, std::deque<cr::QueuedTurn> queue = {}) {
    cr::RuntimeEntry entry;
    entry.key = key;
    entry.set_generation(generation);
    entry.execution_id = execution_id;
    entry.launch_execution_id = execution_id;
    entry.cli_session_id = sessions::kSessionId;
    entry.agent_key = "agent-a";
    entry.project_id = "proj-1";
    entry.adapter_type = "claude_cli";
    entry.metadata = std::move(metadata);
    entry.child = child;
    entry.transport = std::make_shared<pd::ClaudeSession>(input);
    entry.idle = false;
    entry.queue = std::move(queue);
    auto insert = [](cr::CliRunner& r, cr::RuntimeEntry e) -> asio::awaitable<void> {
      auto table = co_await r.runtime_registry().lock();
      const std::string k = e.key;
      table->entries.insert_or_assign(k, std::move(e));
    };
    rt.block_on(insert(*runner, std::move(entry)));
  }

  cr::stdout_reader::ReaderContext context() {
    cr::stdout_reader::ReaderContext ctx;
    ctx.runner = runner;
    ctx.key = key;
    ctx.generation = generation;
    ctx.redispatch = [this](json payload) {
      std::lock_guard lock(redispatch_mutex);
      if (!redispatch_open) return false;
      redispatched.push_back(std::move(payload));
      return true;
    };
    ctx.turn_end = [this] { ++turn_ends; };
    return ctx;
  }

  void read(std::string collected = {}) {
    rt.block_on(cr::stdout_reader::run_stdout_reader(context(), std::move(*lines), std::move(collected)));
  }

  bool registered() {
    auto check = [](cr::CliRunner& r, std::string k) -> asio::awaitable<bool> {
      auto table = co_await r.runtime_registry().lock();
      co_return table->entries.contains(k);
    };
    return rt.block_on(check(*runner, key));
  }
};

json claude_metadata(bool resume = false) {
  return json{{"adapter_type", "claude_cli"}, {"cli_session_id", sessions::kSessionId}, {"resume", resume},
              {"model", "claude-test"}};
}

class ClaudeTransport : public ::testing::Test {
 protected:
  base::async::Runtime rt{base::async::Runtime::Options{4, 2}};
  FrameLog log;
  std::shared_ptr<cr::CliRunner> runner;

  void SetUp() override {
    cr::CliRunnerOptions options;
    options.send = log.sink();
    options.executor = rt.executor();
    runner = cr::CliRunner::create(std::move(options));
  }
  std::unique_ptr<Transport> transport(std::string key = std::string("legacy:claude_cli:") + sessions::kSessionId) {
    return std::make_unique<Transport>(rt, log, runner, std::move(key));
  }
};

TEST_F(ClaudeTransport, CompletedTurnReachesTheServiceByteExactAndInOrder) {
  auto t = transport();
  t->spawn(sessions::completed_session());
  auto init = t->initialize();
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ(*init, "");
  t->send_turn("hi");
  t->register_entry("exec-1", claude_metadata());
  t->read();

  auto expected = text_turn_frames("exec-1");
  expected.push_back(completed("exec-1"));
  expected.push_back(kIdle);
  EXPECT_EQ(log.all(), expected);
  EXPECT_EQ(t->turn_ends.load(), 1);
  EXPECT_FALSE(t->registered());  // closed when its output ended

  auto runs = t->agents.runs("claude");
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].stdin_lines.size(), 2u);
  auto request = json::parse(runs[0].stdin_lines[0]);
  EXPECT_EQ(runs[0].stdin_lines[0], R"({"request":{"subtype":"initialize"},"request_id":")" +
                                        request["request_id"].get<std::string>() + R"(","type":"control_request"})");
  EXPECT_EQ(request["request_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(runs[0].stdin_lines[1], R"({"message":{"content":"hi","role":"user"},"type":"user"})");
}

TEST_F(ClaudeTransport, InterleavedSubagentLinesBecomeNativeEventsInOrder) {
  auto t = transport();
  t->spawn(sessions::subagent_session());
  auto init = t->initialize();
  ASSERT_TRUE(init) << init.error();
  t->send_turn("hi");
  t->register_entry("exec-1", claude_metadata());
  auto ctx = t->context();
  ctx.hooks = cr::stdout_reader::with_subagent_hooks({}, runner);
  rt.block_on(cr::stdout_reader::run_stdout_reader(std::move(ctx), std::move(*t->lines), ""));

  std::vector<std::string> natives;
  bool completed_seen = false;
  for (const auto& text : log.all()) {
    auto frame = json::parse(text);
    if (frame["type"] == "execution.completed") completed_seen = true;
    if (frame["type"] != "stream.event") continue;
    const json& event = frame["data"]["event"];
    // A sub-agent's own lines never reach the service as the parent's.
    EXPECT_FALSE(event.contains("parent_tool_use_id")) << text;
    if (event.value("type", "") != "native_subagent") continue;
    EXPECT_EQ(frame["data"]["execution_id"], "exec-1");
    EXPECT_EQ(event["native_id"], "a1b2");
    EXPECT_EQ(event["parent_native_id"], sessions::kSessionId);
    std::string row = event["event"].get<std::string>();
    if (event.contains("message")) row += ":" + event["message"]["text"].get<std::string>() +
                                          (event["message"]["final"].get<bool>() ? ":final" : "");
    if (event.contains("status")) row += ":" + event["status"].get<std::string>();
    if (event["event"] == "started") row += ":" + event["prompt"].get<std::string>() + ":" + event["title"].get<std::string>();
    if (event["event"] == "context_usage")
      row += ":" + event["context_used_tokens"].dump() + "/" + event["context_window_max"].dump();
    natives.push_back(row);
  }
  const std::vector<std::string> expected = {
      "started:running:Find files:Search",  // first, before the held line it releases
      "context_usage:100/null",
      "message:Looking",
      "message:Found 3 files",
      "message:Found 3 files:final",  // one final answer
      "status:completed",             // the late progress after it is dropped
      "context_usage:100/100000",     // the result taught the sub-agent's model window
  };
  EXPECT_EQ(natives, expected);
  EXPECT_TRUE(completed_seen);
  EXPECT_TRUE(cr::active_native_workers::list(t->generation).empty());
}

TEST_F(ClaudeTransport, RestoredSubagentsAreBackfilledFromTheirTranscripts) {
  peers::TempDir config;
  const std::string root = sessions::kSessionId;
  const auto sub = config.path() / "projects" / "proj" / root / "subagents";
  std::filesystem::create_directories(sub);
  std::ofstream(config.path() / "projects" / "proj" / (root + ".jsonl")) << "\n";
  std::ofstream(sub / "agent-w1.meta.json") << R"({"toolUseId":"toolu_w1"})";
  std::ofstream(sub / "agent-w1.jsonl")
      << json{{"type", "user"}, {"sessionId", root}, {"agentId", "w1"}}.dump() << "\n"
      << json{{"type", "assistant"}, {"sessionId", root}, {"agentId", "w1"},
              {"message", {{"id", "m1"}, {"stop_reason", "end_turn"}, {"content", json::array({{{"type", "text"}, {"text", "done"}}})}}}}
             .dump()
      << "\n";
  setenv("CLAUDE_CONFIG_DIR", config.path().string().c_str(), 1);
  auto t = transport();
  t->spawn(sessions::completed_session());
  ASSERT_TRUE(t->initialize());
  t->send_turn("hi");
  json metadata = claude_metadata();
  metadata["_native_subagent_restored"] = {{"w1", {{"parent_native_id", root}, {"tool_use_id", "toolu_w1"}}}};
  t->register_entry("exec-1", metadata);
  auto ctx = t->context();
  ctx.hooks = cr::stdout_reader::with_subagent_hooks({}, runner);
  rt.block_on(cr::stdout_reader::run_stdout_reader(std::move(ctx), std::move(*t->lines), ""));
  unsetenv("CLAUDE_CONFIG_DIR");
  // The backfill runs as a task of its own: wait for its two frames.
  std::vector<json> backfilled;
  const auto until = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (backfilled.size() < 2 && std::chrono::steady_clock::now() < until) {
    backfilled.clear();
    for (const auto& text : log.all()) {
      auto frame = json::parse(text);
      if (frame["type"] == "stream.event" && frame["data"]["event"].value("type", "") == "native_subagent")
        backfilled.push_back(frame);
    }
    if (backfilled.size() < 2) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(backfilled.size(), 2u);
  EXPECT_EQ(backfilled[0]["data"]["execution_id"], "exec-1");
  EXPECT_EQ(backfilled[0]["data"]["event"]["message"]["text"], "done");
  EXPECT_EQ(backfilled[1]["data"]["event"]["status"], "completed");
}

TEST_F(ClaudeTransport, HandshakeKeepsEarlyLinesForTheReaderAndPollsMcpServers) {
  auto t = transport();
  json script = sessions::completed_session();
  json steps = json::array();
  steps.push_back({{"stdout", "not json"}});
  steps.push_back({{"stdout_json", sessions::system_init_line()}});
  for (const auto& s : sessions::handshake_steps(json::array({"korvel", "files"}))) steps.push_back(s);
  for (const auto& s : sessions::wait_user_step()) steps.push_back(s);
  for (const auto& s : sessions::text_turn_steps()) steps.push_back(s);
  script["steps"] = steps;
  t->spawn(script);
  auto init = t->initialize({"korvel"});
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ(*init, "not json\n" + base::json::dump(sessions::system_init_line()) + "\n");
  t->send_turn(json::array({json{{"type", "text"}, {"text", "hi"}}}));
  t->register_entry("exec-1", claude_metadata());
  peers::LogCapture logs;
  t->read(*init);

  auto expected = text_turn_frames("exec-1");
  expected.insert(expected.begin(), ev("exec-1", kInit));  // the set-aside init line comes first
  expected.push_back(completed("exec-1"));
  expected.push_back(kIdle);
  EXPECT_EQ(log.all(), expected);
  EXPECT_TRUE(contains_log(logs, "stdout JSON parse failed for session legacy:claude_cli:"));

  auto runs = t->agents.runs("claude");
  ASSERT_EQ(runs[0].stdin_lines.size(), 3u);
  EXPECT_EQ(json::parse(runs[0].stdin_lines[1])["request"]["subtype"], "mcp_status");
}

TEST_F(ClaudeTransport, ErrorResultFailsTheExecutionWithItsKind) {
  auto t = transport();
  t->spawn(sessions::error_session("API Error: 401 invalid x-api-key"));
  ASSERT_TRUE(t->initialize());
  t->send_turn("hi");
  t->register_entry("exec-1", claude_metadata());
  t->read();
  EXPECT_EQ(log.all(),
            (std::vector<std::string>{
                ev("exec-1", kInit),
                R"({"data":{"error":"API Error: 401 invalid x-api-key","error_kind":"auth_required","execution_id":"exec-1","prompt_not_started":true},"type":"execution.failed"})",
                kIdle}));
}

TEST_F(ClaudeTransport, StaleResumedSessionIsHandedBackForAFreshStart) {
  auto t = transport();
  t->spawn(sessions::stale_session());
  ASSERT_TRUE(t->initialize());
  t->send_turn("hi");
  t->register_entry("exec-1", claude_metadata(true));
  t->read();
  EXPECT_TRUE(log.all().empty());  // no terminal frame: the retried run sends it
  ASSERT_EQ(t->redispatched.size(), 1u);
  json payload = t->redispatched[0];
  EXPECT_EQ(payload["execution_id"], "exec-1");
  EXPECT_EQ(payload["resume"], false);
  EXPECT_EQ(payload["_stale_session_retry"], true);
  EXPECT_EQ(payload["cli_session_id"], sessions::kSessionId);
  EXPECT_FALSE(t->registered());
}

TEST_F(ClaudeTransport, StaleRetryWithoutAReceiverFailsTheExecution) {
  auto t = transport();
  t->redispatch_open = false;
  t->spawn(sessions::stale_session());
  ASSERT_TRUE(t->initialize());
  t->send_turn("hi");
  t->register_entry("exec-1", claude_metadata(true));
  t->read();
  EXPECT_EQ(log.all(),
            (std::vector<std::string>{
                R"({"data":{"error":"Unable to retry stale CLI session","error_kind":"session_error","execution_id":"exec-1"},"type":"execution.failed"})"}));
}

TEST_F(ClaudeTransport, ChildEndingMidTurnFailsTheTurnOnce) {
  struct Case {
    int code;
    std::string failed;
  };
  const std::vector<Case> cases = {
      {3, R"({"data":{"error":"CLI exited with code 3","execution_id":"exec-1"},"type":"execution.failed"})"},
      {0, R"({"data":{"error":"Runtime ended before the current turn returned a result","error_kind":"session_error","execution_id":"exec-1"},"type":"execution.failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FrameLog frames;
    cr::CliRunnerOptions options;
    options.send = frames.sink();
    options.executor = rt.executor();
    auto own_runner = cr::CliRunner::create(std::move(options));
    Transport t(rt, frames, own_runner, "legacy:claude_cli:crash");
    t.spawn(sessions::crash_mid_turn(c.code));
    ASSERT_TRUE(t.initialize());
    t.send_turn("hi");
    t.register_entry("exec-1", claude_metadata());
    t.read();
    EXPECT_EQ(frames.all(),
              (std::vector<std::string>{
                  ev("exec-1", kInit),
                  ev("exec-1", R"({"message":{"content":[{"text":"Work","type":"text"}],"id":"msg_1"},"type":"assistant"})"),
                  c.failed}));
    EXPECT_FALSE(t.registered());
  }
}

TEST_F(ClaudeTransport, InvalidUtf8IsReplacedAndReadingGoesOn) {
  auto t = transport();
  t->spawn(sessions::invalid_utf8_session());
  ASSERT_TRUE(t->initialize());
  t->send_turn("hi");
  t->register_entry("exec-1", claude_metadata());
  t->read();
  auto frames = log.all();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], ev("exec-1", "{\"message\":{\"content\":[{\"text\":\"a\xEF\xBF\xBD b\",\"type\":\"text\"}]},\"type\":\"assistant\"}"));
  EXPECT_NE(frames[1].find("execution.completed"), std::string::npos);
}

TEST_F(ClaudeTransport, OverlongLineIsSkippedWithAWarning) {
  auto t = transport();
  t->spawn(sessions::overlong_line_session(cr::kClaudeMaxLine + 10));
  ASSERT_TRUE(t->initialize());
  t->send_turn("hi");
  t->register_entry("exec-1", claude_metadata());
  peers::LogCapture logs;
  t->read();
  auto frames = log.all();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], ev("exec-1", R"({"message":{"content":[{"text":"after","type":"text"}],"id":"msg_1"},"type":"assistant"})"));
  EXPECT_NE(frames[1].find("execution.completed"), std::string::npos);
  EXPECT_TRUE(contains_log(logs, "exceeded 4194304 bytes; skipped"));
}

TEST_F(ClaudeTransport, QueuedFollowUpBecomesTheNextTurn) {
  auto t = transport();
  t->spawn(sessions::two_turn_session());
  ASSERT_TRUE(t->initialize());
  t->send_turn("hi");
  cr::QueuedTurn follow;
  follow.execution_id = "exec-2";
  follow.agent_prompt = "again";
  follow.start_payload = json{{"adapter_type", "claude_cli"}, {"execution_id", "exec-2"}, {"agent_key", "agent-a"}};
  t->register_entry("exec-1", claude_metadata(), {follow});
  t->read();

  auto expected = text_turn_frames("exec-1");
  expected.push_back(completed("exec-1"));
  expected.push_back(
      R"({"data":{"adapter_type":"claude_cli","cli_session_id":"5b1f6c7e-2a43-4d8e-9f10-7c2b3a4d5e6f","client_request_id":"","delivery_identity":"execution:exec-2","execution_id":"exec-2"},"type":"execution.prompt_delivered"})");
  expected.push_back(R"({"data":{"agent_key":"agent-a","execution_id":"exec-2","status":"running"},"type":"execution.status"})");
  for (auto& f : text_turn_frames("exec-2", "msg_2", "Aga", "Again")) expected.push_back(f);
  expected.push_back(completed("exec-2"));
  expected.push_back(kIdle);
  EXPECT_EQ(log.all(), expected);
  EXPECT_EQ(t->turn_ends.load(), 2);
  auto runs = t->agents.runs("claude");
  ASSERT_EQ(runs[0].stdin_lines.size(), 3u);
  EXPECT_EQ(runs[0].stdin_lines[2], R"({"message":{"content":"again","role":"user"},"type":"user"})");
}

TEST_F(ClaudeTransport, ReadersOfSeveralRuntimesRunSideBySide) {
  constexpr int kRuntimes = 4;
  std::vector<std::unique_ptr<Transport>> ts;
  for (int i = 0; i < kRuntimes; ++i) {
    ts.push_back(transport("legacy:claude_cli:side-" + std::to_string(i)));
    ts.back()->spawn(sessions::completed_session());
    ASSERT_TRUE(ts.back()->initialize());
    ts.back()->send_turn("hi");
    ts.back()->register_entry("exec-" + std::to_string(i), claude_metadata());
  }
  std::atomic<int> done{0};
  for (auto& t : ts) {
    base::async::spawn(rt.executor(),
                       [](Transport* tr, std::atomic<int>* d) -> asio::awaitable<void> {
                         co_await cr::stdout_reader::run_stdout_reader(tr->context(), std::move(*tr->lines), {});
                         ++*d;
                       }(t.get(), &done),
                       "test");
  }
  peers::wait_until([&] { return done.load() >= kRuntimes; }, "every runtime's turn to end");
  ASSERT_EQ(done.load(), kRuntimes);
  auto frames = log.all();
  for (int i = 0; i < kRuntimes; ++i) {
    const std::string e = "exec-" + std::to_string(i);
    std::vector<std::string> mine;
    for (const auto& f : frames)
      if (f.find("\"" + e + "\"") != std::string::npos) mine.push_back(f);
    auto expected = text_turn_frames(e);
    expected.push_back(completed(e));
    EXPECT_EQ(mine, expected);
  }
}

// The start road's view: the handshake on the child's own pipes, the first prompt straight onto
// standard input, the session handle, and the reader started from the registry key. Output the
// child wrote right behind its answer is read ahead by the handshake and still reaches the reader.
TEST_F(ClaudeTransport, StartRoadOperationsKeepReadAheadOutput) {
  peers::FakeAgents agents;
  json steps = sessions::handshake_steps();
  steps.push_back({{"stdout_json", sessions::system_init_line()}});
  for (const auto& s : sessions::wait_user_step()) steps.push_back(s);
  steps.push_back({{"stdout_json", sessions::success_result_line()}});
  auto path = agents.add("claude", json{{"steps", steps}});
  base::process::Command cmd({path.string()});
  cmd.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Null);
  auto started = base::process::spawn(cmd);
  ASSERT_TRUE(started);
  auto child = std::make_shared<cr::AgentChild>(std::move(*started));
  std::shared_ptr<base::process::PipeWriter> in = child->take_stdin();
  std::unique_ptr<base::process::PipeReader> out = child->take_stdout();
  namespace ct = cr::claude_transport;
  auto init = rt.block_on(ct::initialize(std::chrono::seconds(45), *out, *in, {}));
  ASSERT_TRUE(init) << init.error();
  ASSERT_TRUE(rt.block_on(ct::send_user_turn(*in, "hi")));

  const std::string key = "legacy:claude_cli:road";
  auto insert = [](cr::CliRunner& r, cr::RuntimeEntry e) -> asio::awaitable<void> {
    auto table = co_await r.runtime_registry().lock();
    const std::string k = e.key;
    table->entries.insert_or_assign(k, std::move(e));
  };
  cr::RuntimeEntry entry;
  entry.key = key;
  entry.set_generation(cr::IdentityGeneration::random());
  entry.execution_id = "exec-road";
  entry.cli_session_id = sessions::kSessionId;
  entry.agent_key = "agent-a";
  entry.project_id = "proj-1";
  entry.child = child;
  entry.transport = ct::make_transport(in);
  entry.idle = false;
  EXPECT_TRUE(entry.transport->accepts_input());
  rt.block_on(insert(*runner, std::move(entry)));
  rt.block_on(ct::run_reader(runner, key, std::move(out), *init));
  auto frames = log.all();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], ev("exec-road", kInit));
  EXPECT_NE(frames[1].find("execution.completed"), std::string::npos);
}

TEST(ClaudeInitializeDeadline, SilentChildTimesOutAtTheBudgetNotBefore) {
  base::async::TestLoop loop;
  peers::FakeAgents agents;
  auto path = agents.add("claude", sessions::silent_start());
  base::process::Command cmd({path.string()});
  cmd.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Null);
  auto started = base::process::spawn(cmd);
  ASSERT_TRUE(started);
  cr::AgentChild child(std::move(*started));
  pd::ClaudeStdin input(child.take_stdin());
  cr::ClaudeLineReader lines(child.take_stdout());
  auto task = loop.spawn(cr::claude_initialize::initialize_with_deadline(loop.clock(), cr::claude_initialize::kInitializeBudget,
                                                                        lines, input, {}));
  loop.advance(44s);
  EXPECT_FALSE(task.done());
  loop.advance(1s);
  ASSERT_TRUE(task.done());
  auto result = task.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Claude initialization timed out");
  loop.run(child.kill_process_tree());
}

TEST(ClaudeInitializeDeadline, ChildExitingBeforeItsAnswerGivesItsOwnError) {
  base::async::Runtime rt;
  peers::FakeAgents agents;
  auto path = agents.add("claude", json{{"steps", json::array({json{{"read_line", json::object()}}})}});
  base::process::Command cmd({path.string()});
  cmd.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Null);
  auto started = base::process::spawn(cmd);
  ASSERT_TRUE(started);
  cr::AgentChild child(std::move(*started));
  pd::ClaudeStdin input(child.take_stdin());
  cr::ClaudeLineReader lines(child.take_stdout());
  auto result = rt.block_on(
      cr::claude_initialize::initialize_with_deadline(base::async::real_clock(), 45s, lines, input, {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Claude exited before initialization");
}

}  // namespace claude_transport_test
