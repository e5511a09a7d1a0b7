// The Claude stream transport's shared state and its runtime-entry steps: the tool-use
// attribution tables, prompt prefix tracking, the teardown report, the queued follow-up drain,
// unsolicited turns (on the manual clock) and the stdout line reader.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "base/json/text.hpp"
#include "base/process/pipe.hpp"
#include "app_lib/companion_core/cli_runner/claude_stream_lines.hpp"
#include "app_lib/companion_core/cli_runner/claude_tool_use_owners.hpp"
#include "app_lib/companion_core/cli_runner/cli_prefix.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/native_input.hpp"
#include "app_lib/companion_core/cli_runner/native_liveness.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader_support.hpp"
#include "app_lib/companion_core/cli_runner/unsolicited_turn.hpp"
#include "peers/log_capture.hpp"

namespace claude_stream_state_test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace ab = app_lib::companion_core::adapter_bridge;

json tool_use_line(const std::string& id, json parent = nullptr) {
  json line = {{"type", "assistant"}, {"message", {{"content", {{{"type", "tool_use"}, {"id", id}}}}}}};
  if (!parent.is_null()) line["parent_tool_use_id"] = parent;
  return line;
}

TEST(ToolUseOwners, KeepsTheLast512AndTheFirstOwner) {
  namespace owners = cr::claude_tool_use_owners;
  const auto runtime = cr::IdentityGeneration::random();
  owners::record_tool_uses(runtime, tool_use_line("before-open"));
  EXPECT_EQ(owners::owner_of(runtime, "before-open"), std::nullopt);

  owners::open_runtime(runtime);
  const auto version = cr::native_worker_signal().version();
  owners::record_tool_uses(runtime, tool_use_line("t0", "task-1"));
  EXPECT_GT(cr::native_worker_signal().version(), version);
  owners::record_tool_uses(runtime, tool_use_line("t0", "task-2"));
  EXPECT_EQ(owners::owner_of(runtime, "t0"), std::optional<std::string>("task-1"));
  json start = {{"type", "stream_event"},
                {"parent_tool_use_id", ""},
                {"event", {{"type", "content_block_start"}, {"content_block", {{"type", "tool_use"}, {"id", "t1"}}}}}};
  owners::record_tool_uses(runtime, start);
  EXPECT_EQ(owners::owner_of(runtime, "t1"), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  owners::record_tool_uses(runtime, tool_use_line(""));
  EXPECT_EQ(owners::owner_of(runtime, ""), std::nullopt);
  for (int i = 2; i <= 512; ++i) owners::record_tool_uses(runtime, tool_use_line("t" + std::to_string(i)));
  EXPECT_EQ(owners::owner_of(runtime, "t0"), std::nullopt);  // 513 recorded: the first is forgotten
  EXPECT_TRUE(owners::owner_of(runtime, "t1"));
  EXPECT_TRUE(owners::owner_of(runtime, "t512"));

  owners::open_runtime(runtime);
  EXPECT_EQ(owners::owner_of(runtime, "t512"), std::nullopt);
  owners::close_runtime(runtime);
  const auto closed = cr::native_worker_signal().version();
  owners::record_tool_uses(runtime, tool_use_line("late"));
  EXPECT_EQ(cr::native_worker_signal().version(), closed);
}

ab::PreparedExecution prepared(const std::string& session, bool resume, const std::string& fp,
                                               std::map<std::string, std::string> sections) {
  ab::PreparedExecution p;
  p.context = json{{"cli_session_id", session}, {"resume", resume}};
  p.mcp_hash = "h";
  p.prompt_fingerprints = ab::PromptFingerprints{fp, std::move(sections)};
  return p;
}

TEST(PromptPrefix, ChangedSectionsAndColdResume) {
  namespace cp = cr::cli_prefix;
  cp::reset_for_tests();
  EXPECT_EQ(cp::changed_sections({{"a", "1"}, {"b", "2"}}, {{"b", "3"}, {"c", "4"}}),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(cp::changed_sections({{"a", "1"}}, {{"a", "1"}}).empty());

  peers::LogCapture logs;
  ab::PreparedExecution none;
  cp::record_prompt_prefix("k0", "e0", none);
  EXPECT_TRUE(logs.records().empty());

  cp::record_prompt_prefix("k1", "e1", prepared("s1", false, "fp1", {{"a", "1"}}));
  cp::record_prompt_prefix("k1", "e2", prepared("s1", true, "fp2", {{"a", "1"}}));
  EXPECT_EQ(logs.count("cli_prefix_changed cli_session=s1 sections=[]"), 1);
  EXPECT_EQ(cp::table_sizes(), (std::pair<std::size_t, std::size_t>{1, 1}));

  json sub = {{"type", "assistant"}, {"parent_tool_use_id", "t"}, {"message", {{"usage", json::object()}}}};
  cp::check_cold_resume("k1", sub);
  EXPECT_EQ(cp::table_sizes().second, 1u);
  json warm = {{"type", "assistant"}, {"message", {{"usage", {{"cache_creation_input_tokens", 20000}}}}}};
  cp::check_cold_resume("k1", warm);
  EXPECT_EQ(cp::table_sizes().second, 0u);
  EXPECT_EQ(logs.count("cli_cache_cold_resume execution=e2 cli_session=s1 created=20000 previous_prompt_fp=fp1 prompt_fp=fp2"), 0);

  cp::record_prompt_prefix("k2", "e3", prepared("", true, "fp3", {}));
  json cold = {{"type", "assistant"},
               {"message", {{"usage", {{"cache_creation_input_tokens", 20001}, {"cache_read_input_tokens", -1}}}}}};
  cp::check_cold_resume("k2", cold);
  EXPECT_EQ(logs.count("cli_cache_cold_resume execution=e3 cli_session= created=20001 previous_prompt_fp=unknown prompt_fp=fp3"), 1);
  EXPECT_EQ(cp::table_sizes().first, 1u);  // the empty session id is never stored

  for (int i = 0; i < 300; ++i) cp::record_prompt_prefix("b" + std::to_string(i), "e", prepared("s", true, "f", {}));
  EXPECT_EQ(cp::table_sizes().second, 256u);
  cp::reset_for_tests();
}

TEST(TeardownReport, StopsAtTheFirstFailedSend) {
  base::async::TestLoop loop;
  std::vector<std::string> sent;
  int calls = 0;
  cr::native_liveness::FrameSender sender = [&](json frame) -> asio::awaitable<std::expected<void, std::string>> {
    ++calls;
    if (calls == 2) co_return std::unexpected(std::string("link gone"));
    sent.push_back(base::json::dump(frame));
    co_return std::expected<void, std::string>{};
  };
  peers::LogCapture logs;
  loop.run(cr::native_liveness::report_teardown(sender, "k", {}));
  EXPECT_TRUE(logs.records().empty());
  std::vector<cr::claude_native_history::StoppedWorkerRecord> records = {
      {"w1", "", "exec-a", std::nullopt, std::string("tu1"), "claude", ""},
      {"w2", "", "exec-b", std::nullopt, std::nullopt, "claude", ""},
      {"w3", "", "exec-c", std::nullopt, std::nullopt, "claude", ""}};
  loop.run(cr::native_liveness::report_teardown(sender, "k", records));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("execution_id":"exec-a")"), std::string::npos);
  EXPECT_NE(sent[0].find(R"("tool_use_id":"tu1")"), std::string::npos);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(logs.count("Reporting 3 live native worker(s) of runtime k as ended"), 1);
  EXPECT_EQ(logs.count("Native worker teardown evidence not delivered: link gone"), 1);
}

// A transport that records delivered turns and can be told to fail.
class RecordingTransport : public cr::RuntimeTransport {
 public:
  cr::TransportKind kind() const override { return cr::TransportKind::ClaudeStream; }
  asio::awaitable<std::expected<void, std::string>> deliver_turn(json content) override {
    if (fail) co_return std::unexpected(std::string("Broken pipe (os error 32)"));
    delivered.push_back(std::move(content));
    co_return std::expected<void, std::string>{};
  }
  bool fail = false;
  std::vector<json> delivered;
};

struct Fixture {
  base::async::TestLoop loop;
  std::vector<std::string> frames;
  std::shared_ptr<cr::CliRunner> runner;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  cr::IdentityGeneration generation = cr::IdentityGeneration::random();
  const std::string key = "legacy:claude_cli:s1";

  Fixture() {
    cr::CliRunnerOptions options;
    options.send = [this](json frame) -> asio::awaitable<void> {
      frames.push_back(base::json::dump(frame));
      co_return;
    };
    options.clock = &loop.clock();
    options.executor = loop.executor();
    runner = cr::CliRunner::create(std::move(options));
  }
  ~Fixture() { loop.run(runner->shutdown_runners()); }

  void add_entry(std::string execution, std::deque<cr::QueuedTurn> queue, bool idle = false) {
    cr::RuntimeEntry e;
    e.key = key;
    e.set_generation(generation);
    e.execution_id = std::move(execution);
    e.cli_session_id = "s1";
    e.agent_key = "agent-a";
    e.project_id = "proj-1";
    e.metadata = json{{"adapter_type", "claude_cli"}};
    e.transport = transport;
    e.idle = idle;
    e.queue = std::move(queue);
    auto table = loop.run(runner->runtime_registry().lock());
    table->entries.insert_or_assign(key, std::move(e));
  }
  cr::RuntimeEntry* entry(cr::RuntimeRegistry::Locked& table) { return cr::runtime_registry::find_entry(*table, key, generation); }
  cr::stdout_reader::ReaderContext context() {
    cr::stdout_reader::ReaderContext ctx;
    ctx.runner = runner;
    ctx.key = key;
    ctx.generation = generation;
    return ctx;
  }
};

cr::QueuedTurn follow_up(std::string id, json payload = json{{"adapter_type", "claude_cli"}}) {
  cr::QueuedTurn t;
  t.execution_id = std::move(id);
  t.agent_prompt = "more";
  payload["execution_id"] = *t.execution_id;
  t.start_payload = std::move(payload);
  return t;
}

TEST(QueuedFollowUpDrain, EmptyQueueMakesTheRuntimeIdle) {
  Fixture f;
  f.add_entry("e1", {});
  auto outcome = f.loop.run(cr::stdout_reader_support::drain_queued_follow_up(f.context()));
  EXPECT_EQ(outcome, cr::stdout_reader_support::DrainOutcome::NoTurn);
  EXPECT_EQ(f.frames, (std::vector<std::string>{
                          R"({"data":{"agent_key":"agent-a","project_id":"proj-1","state":"idle"},"type":"runtime.state"})"}));
  auto table = f.loop.run(f.runner->runtime_registry().lock());
  EXPECT_TRUE(f.entry(table)->idle);
}

TEST(QueuedFollowUpDrain, AnUnbindableFollowUpIsFailedAndTheNextStarts) {
  Fixture f;
  f.add_entry("e1", {follow_up("e2", json{{"adapter_type", "codex_cli"}}), follow_up("e3")});
  auto outcome = f.loop.run(cr::stdout_reader_support::drain_queued_follow_up(f.context()));
  EXPECT_EQ(outcome, cr::stdout_reader_support::DrainOutcome::TurnStarted);
  ASSERT_EQ(f.frames.size(), 3u);
  EXPECT_EQ(f.frames[0],
            R"({"data":{"error":"Exact execution identity unavailable","error_kind":"identity_binding_failed","execution_id":"e2"},"type":"execution.failed"})");
  EXPECT_NE(f.frames[1].find("execution.prompt_delivered"), std::string::npos);
  EXPECT_EQ(f.frames[2], R"({"data":{"agent_key":"agent-a","execution_id":"e3","status":"running"},"type":"execution.status"})");
  EXPECT_EQ(f.transport->delivered, std::vector<json>{"more"});
  auto table = f.loop.run(f.runner->runtime_registry().lock());
  EXPECT_EQ(f.entry(table)->execution_id, "e3");
  EXPECT_FALSE(f.entry(table)->idle);
  EXPECT_TRUE(f.entry(table)->queue.empty());
}

TEST(QueuedFollowUpDrain, FailedDeliveryFailsTheTurnAndStopsTheRuntime) {
  Fixture f;
  f.transport->fail = true;
  f.add_entry("e1", {follow_up("e2")});
  auto outcome = f.loop.run(cr::stdout_reader_support::drain_queued_follow_up(f.context()));
  EXPECT_EQ(outcome, cr::stdout_reader_support::DrainOutcome::DeliveryFailed);
  EXPECT_EQ(f.frames, (std::vector<std::string>{
                          R"x({"data":{"error":"Transport error: Broken pipe (os error 32)","error_kind":"transport_error","execution_id":"e2"},"type":"execution.failed"})x"}));
  auto table = f.loop.run(f.runner->runtime_registry().lock());
  EXPECT_FALSE(table->entries.contains(f.key));
}

TEST(QueuedFollowUpDrain, RetiringRuntimeClosesInsteadOfGoingIdle) {
  Fixture f;
  f.add_entry("e1", {});
  {
    auto table = f.loop.run(f.runner->runtime_registry().lock());
    f.entry(table)->retire_after_turn = true;
    table->claimed.insert("e1");  // its result was reported before the drain
  }
  auto outcome = f.loop.run(cr::stdout_reader_support::drain_queued_follow_up(f.context()));
  EXPECT_EQ(outcome, cr::stdout_reader_support::DrainOutcome::NoTurn);
  EXPECT_TRUE(f.frames.empty());
  auto table = f.loop.run(f.runner->runtime_registry().lock());
  EXPECT_FALSE(table->entries.contains(f.key));
}

TEST(UnsolicitedTurn, AnsweredInTimeBindsTheRuntimeToTheNewExecution) {
  Fixture f;
  f.add_entry("e1", {}, true);
  {
    auto table = f.loop.run(f.runner->runtime_registry().lock());
    table->claimed.insert("e1");
  }
  cr::unsolicited_turn::PendingContinuations waiters;
  cr::unsolicited_turn::UnsolicitedTurnServices services;
  services.registry = &f.runner->runtime_registry();
  services.clock = &f.loop.clock();
  services.continuations = &waiters;
  services.send = [&](json frame) -> asio::awaitable<bool> {
    f.frames.push_back(base::json::dump(frame));
    co_return true;
  };
  auto task = f.loop.spawn(cr::unsolicited_turn::handle_unsolicited_turn(services, f.key, f.generation, "e1", "s1"));
  f.loop.advance(2s);
  EXPECT_TRUE(f.loop.run(waiters.deliver("e1", "e9")));
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get(), std::optional<std::string>("e9"));
  EXPECT_EQ(f.frames, (std::vector<std::string>{
                          R"({"data":{"cli_session_id":"s1","execution_id":"e1"},"type":"execution.continued"})",
                          R"({"data":{"agent_key":"agent-a","cli_session_id":"s1","execution_id":"e9","project_id":"proj-1"},"type":"execution.accepted"})"}));
  auto table = f.loop.run(f.runner->runtime_registry().lock());
  EXPECT_EQ(f.entry(table)->execution_id, "e9");
  EXPECT_FALSE(f.entry(table)->idle);
  EXPECT_FALSE(table->claimed.contains("e1"));
}

TEST(UnsolicitedTurn, NoAnswerWithinThreeSecondsLeavesTheRuntimeIdle) {
  Fixture f;
  f.add_entry("e1", {}, true);
  cr::unsolicited_turn::PendingContinuations waiters;
  cr::unsolicited_turn::UnsolicitedTurnServices services;
  services.registry = &f.runner->runtime_registry();
  services.clock = &f.loop.clock();
  services.continuations = &waiters;
  services.send = [&](json frame) -> asio::awaitable<bool> {
    f.frames.push_back(base::json::dump(frame));
    co_return true;
  };
  // Not claimed yet: nothing happens.
  EXPECT_EQ(f.loop.run(cr::unsolicited_turn::handle_unsolicited_turn(services, f.key, f.generation, "e1", "s1")),
            std::nullopt);
  EXPECT_TRUE(f.frames.empty());
  {
    auto table = f.loop.run(f.runner->runtime_registry().lock());
    table->claimed.insert("e1");
  }
  peers::LogCapture logs;
  auto task = f.loop.spawn(cr::unsolicited_turn::handle_unsolicited_turn(services, f.key, f.generation, "e1", ""));
  f.loop.advance(2999ms);
  EXPECT_FALSE(task.done());
  f.loop.advance(1ms);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get(), std::nullopt);
  EXPECT_EQ(f.frames, (std::vector<std::string>{
                          R"({"data":{"cli_session_id":"","execution_id":"e1"},"type":"execution.continued"})"}));
  EXPECT_EQ(logs.count("native turn after e1 got no execution; reply stays unsaved"), 1);
  EXPECT_FALSE(f.loop.run(waiters.deliver("e1", "late")));
  auto table = f.loop.run(f.runner->runtime_registry().lock());
  EXPECT_TRUE(f.entry(table)->idle);
  EXPECT_EQ(f.entry(table)->execution_id, "e1");
}

TEST(ClaudeLineReader, LinesEndingsPrependAndTheCap) {
  base::async::TestLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string bytes = "first\r\nsecond\n" + std::string(40, 'x') + "\nlast";
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  cr::ClaudeLineReader lines(std::make_unique<base::process::PipeReader>(fds[0]), 16);
  auto raw = loop.run(lines.read_raw_line());
  EXPECT_EQ(raw.bytes, "first\r\n");
  lines.prepend("early\n");
  EXPECT_EQ(loop.run(lines.next_line("k")), std::optional<std::string>("early"));
  EXPECT_EQ(loop.run(lines.next_line("k")), std::optional<std::string>("second"));
  peers::LogCapture logs;
  EXPECT_EQ(loop.run(lines.next_line("k")), std::optional<std::string>("last"));  // the 40-byte line is skipped
  EXPECT_EQ(logs.count("stdout line of session k exceeded 16 bytes; skipped"), 1);
  EXPECT_EQ(loop.run(lines.next_line("k")), std::nullopt);
}

}  // namespace claude_stream_state_test
