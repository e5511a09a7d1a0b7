// Claude Code's transcripts read back for the worker backfill: a transcript tree in a temp
// folder, the runs of a worker, the projects folder rules, the bounds and the refusal of links.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "app_lib/companion_core/cli_runner/claude_transcripts.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/transcript_backfill.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace claude_transcripts_test {

using nlohmann::json;
namespace fs = std::filesystem;
namespace h = app_lib::companion_core::cli_runner::claude_native_history;
namespace cr = app_lib::companion_core::cli_runner;

const std::string kRoot = "root-1";

std::string lines(const std::vector<json>& records) {
  std::string out;
  for (const auto& r : records) out += r.dump() + "\n";
  return out;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

json user(const std::string& agent, bool coordinator = false) {
  json r = {{"type", "user"}, {"sessionId", kRoot}, {"agentId", agent}, {"message", {{"content", "go"}}}};
  if (coordinator) r["origin"] = {{"kind", "coordinator"}};
  return r;
}
json assistant(const std::string& agent, const std::string& id, const std::string& text, bool end_turn) {
  json r = {{"type", "assistant"}, {"sessionId", kRoot}, {"agentId", agent},
            {"message", {{"id", id}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
  if (end_turn) r["message"]["stop_reason"] = "end_turn";
  return r;
}
json tool_only_end_turn(const std::string& agent, const std::string& id) {
  json r = assistant(agent, id, "", true);
  r["message"]["content"] = json::array({{{"type", "tool_use"}, {"name", "Read"}, {"id", "x"}}});
  return r;
}
json send(const std::string& session, const std::string& to, const std::string& id) {
  return {{"type", "assistant"}, {"sessionId", session},
          {"message", {{"content", json::array({{{"type", "tool_use"}, {"name", "SendMessage"}, {"id", id}, {"input", {{"to", to}}}}})}}}};
}
json resumed(const std::string& session, const std::string& agent, const std::string& id) {
  return {{"type", "user"}, {"sessionId", session}, {"toolUseResult", {{"resumedAgentId", agent}}},
          {"message", {{"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}}})}}}};
}
json worker(const std::string& native, const std::string& tool) {
  return {{"native_id", native}, {"parent_native_id", "root-agent"}, {"tool_use_id", tool}, {"parent_execution_id", "exec-1"}};
}

struct Tree {
  peers::TempDir dir;
  fs::path projects = dir.path() / "projects";
  fs::path project = projects / "proj-a";
  fs::path sub = project / kRoot / "subagents";
  Tree() { write(project / (kRoot + ".jsonl"), lines({send(kRoot, "w1", "t-resume-1"), resumed(kRoot, "w1", "t-resume-1"),
                                                       send(kRoot, "w1", "t-resume-2"), resumed(kRoot, "w1", "t-resume-2"),
                                                       send(kRoot, "w1", "t-unconfirmed")})); }
  void add_worker(const std::string& native, const std::string& first_tool, const std::vector<json>& records) {
    write(sub / ("agent-" + native + ".meta.json"), json{{"toolUseId", first_tool}}.dump());
    write(sub / ("agent-" + native + ".jsonl"), lines(records));
  }
  std::vector<json> backfill(h::WorkerBackfillMode mode, const std::vector<json>& workers, const std::string& root = kRoot) {
    return h::backfill_worker_history(mode, projects.string(), root, workers);
  }
};

TEST(ClaudeTranscripts, FinishedResumedEndedAndUnknownWorkers) {
  Tree t;
  t.add_worker("w1", "t-first",
               {user("w1"), assistant("w1", "a1", "first answer", true), user("w1", true),
                assistant("w1", "a2", "second", true), user("w1", true), assistant("w1", "a3", "third ", false),
                assistant("w1", "a3", "answer", true), tool_only_end_turn("w1", "a4")});
  t.add_worker("w2", "t-w2", {user("w2"), assistant("w2", "b1", "working", false)});

  auto frames = t.backfill(h::WorkerBackfillMode::Reconcile, {worker("w1", "t-first")});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["data"]["event"]["message"]["text"], "first answer");
  EXPECT_EQ(frames[0]["data"]["execution_id"], "exec-1");
  EXPECT_EQ(frames[1]["data"]["event"]["status"], "completed");
  EXPECT_EQ(frames[1]["data"]["event"]["tool_use_id"], "t-first");

  // The second resume asks for run 3; its later end-turn message without text is passed over.
  frames = t.backfill(h::WorkerBackfillMode::Restore, {worker("w1", "t-resume-2")});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["data"]["event"]["message"]["text"], "third \nanswer");

  // A run without a final answer: stopped in Reconcile, silent in Restore.
  frames = t.backfill(h::WorkerBackfillMode::Reconcile, {worker("w2", "t-w2")});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["data"]["event"]["interruption"], "parent_session_ended");
  EXPECT_TRUE(t.backfill(h::WorkerBackfillMode::Restore, {worker("w2", "t-w2")}).empty());

  // Unknown: an unconfirmed resume, an underscore in the root, an invalid native id, a path-like id.
  for (const auto& w : {worker("w1", "t-unconfirmed"), worker("../w1", "t-first"), worker("w-1", "t-first")})
    EXPECT_TRUE(t.backfill(h::WorkerBackfillMode::Reconcile, {w}).empty()) << w;
  EXPECT_TRUE(t.backfill(h::WorkerBackfillMode::Reconcile, {worker("w1", "t-first")}, "root_1").empty());
  EXPECT_TRUE(h::backfill_worker_history(h::WorkerBackfillMode::Reconcile, "projects", kRoot, {worker("w1", "t-first")}).empty());
}

TEST(ClaudeTranscripts, LinksAndDuplicatesMakeAWorkerUnknown) {
  Tree t;
  t.add_worker("w1", "t-first", {user("w1"), assistant("w1", "a1", "answer", true)});
  // A second project folder holding the same worker: it cannot be located.
  fs::create_directories(t.projects / "proj-b" / kRoot);
  fs::copy(t.project / (kRoot + ".jsonl"), t.projects / "proj-b" / (kRoot + ".jsonl"));
  fs::copy(t.project / kRoot, t.projects / "proj-b" / kRoot, fs::copy_options::recursive);
  EXPECT_TRUE(t.backfill(h::WorkerBackfillMode::Reconcile, {worker("w1", "t-first")}).empty());
  fs::remove_all(t.projects / "proj-b");
  ASSERT_EQ(t.backfill(h::WorkerBackfillMode::Reconcile, {worker("w1", "t-first")}).size(), 2u);

  // A subagents folder that is a link to a folder outside: never followed.
  peers::TempDir outside;
  fs::rename(t.sub, outside.path() / "subagents");
  fs::create_directory_symlink(outside.path() / "subagents", t.sub);
  EXPECT_TRUE(t.backfill(h::WorkerBackfillMode::Reconcile, {worker("w1", "t-first")}).empty());
}

TEST(ClaudeTranscripts, SixtyFourWorkersAtMostAndTheSummaryLine) {
  Tree t;
  peers::LogCapture logs;
  std::vector<json> many(70, worker("nobody", "t"));
  EXPECT_TRUE(t.backfill(h::WorkerBackfillMode::Restore, many).empty());
  std::vector<std::string> messages;
  for (const auto& r : logs.records()) messages.push_back(r.message);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Claude worker Restore backfill for root root-1 reads 64 of 70 worker(s)"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Claude worker Restore backfill for root root-1: 0 finished, 0 ended, 64 unknown"),
            messages.end());
  const auto before = logs.records().size();
  EXPECT_TRUE(t.backfill(h::WorkerBackfillMode::Restore, {}).empty());
  EXPECT_EQ(logs.records().size(), before);
}

TEST(ClaudeTranscripts, ProjectsFolderFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> folder;
  };
  const std::vector<Case> cases = {
      {{{"HOME", "/h"}}, "/h/.claude/projects"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "~"}}, "/h/projects"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "~/x"}}, "/h/x/projects"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "~\\x"}}, "/h/x/projects"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "~//x"}}, "/h/x/projects"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "~x"}}, "~x/projects"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "  "}}, "/h/.claude/projects"},
      {{{"HOME", "  "}, {"USERPROFILE", "/u"}}, "/u/.claude/projects"},
      {{{"CLAUDE_CONFIG_DIR", "~"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(h::claude_projects_folder(c.env), c.folder);
}

TEST(ClaudeTranscripts, BoundedReadsAndCompleteLines) {
  peers::TempDir dir;
  write(dir.path() / "d" / "f", std::string(100, 'x'));
  EXPECT_EQ(h::read_bounded_file(dir.path().string(), {"d"}, "f", 100)->size(), 100u);
  EXPECT_EQ(h::read_bounded_file(dir.path().string(), {"d"}, "f", 99), std::nullopt);
  EXPECT_EQ(h::read_bounded_file(dir.path().string(), {"d"}, "..", 1000), std::nullopt);
  fs::create_symlink(dir.path() / "d" / "f", dir.path() / "d" / "link");
  EXPECT_EQ(h::read_bounded_file(dir.path().string(), {"d"}, "link", 1000), std::nullopt);

  h::JsonLineCursor cursor(R"({"a":1})" "\n" "not json\n" R"([1])" "\n" R"({"b":2})");
  EXPECT_EQ(cursor.next(), (json{{"a", 1}}));
  EXPECT_EQ(cursor.next(), std::nullopt);  // the last line has no line feed
  h::JsonLineCursor none(R"({"a":1})");
  EXPECT_EQ(none.next(), std::nullopt);
}

TEST(ClaudeTranscripts, RestoredRecordsAndFailedDeliveryStops) {
  json restored = {{"b", {{"parent_native_id", "p"}}}, {"a", {{"parent_native_id", "p"}, {"tool_use_id", "t"}}},
                   {"c", {{"parent_native_id", ""}}}};
  auto records = h::restored_worker_records(restored, "exec-9");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["native_id"], "a");
  EXPECT_EQ(records[1]["tool_use_id"], nullptr);

  base::async::Runtime rt{base::async::Runtime::Options{2, 1}};
  peers::LogCapture logs;
  std::vector<json> sent;
  cr::native_liveness::FrameSender sender = [&](json frame) -> boost::asio::awaitable<std::expected<void, std::string>> {
    if (sent.size() == 1) co_return std::unexpected(std::string("link down"));
    sent.push_back(std::move(frame));
    co_return std::expected<void, std::string>{};
  };
  rt.block_on(cr::transcript_backfill::deliver_backfill({json(1), json(2), json(3)}, sender));
  EXPECT_EQ(sent, std::vector<json>{json(1)});
  int lines_logged = 0;
  for (const auto& r : logs.records()) lines_logged += r.message == "Claude worker backfill not delivered: link down";
  EXPECT_EQ(lines_logged, 1);
}

TEST(ClaudeTranscripts, ReconcileSkipsARootRunningHereAndDeliversOtherwise) {
  Tree t;
  t.add_worker("w1", "t-first", {user("w1"), assistant("w1", "a1", "answer", true)});
  base::async::Runtime rt{base::async::Runtime::Options{2, 1}};
  std::mutex mutex;
  std::vector<json> frames;
  cr::CliRunnerOptions options;
  options.send = [&](json frame) -> boost::asio::awaitable<void> {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(frame));
    co_return;
  };
  options.executor = rt.executor();
  auto runner = cr::CliRunner::create(std::move(options));
  peers::LogCapture logs;
  setenv("CLAUDE_CONFIG_DIR", t.dir.path().string().c_str(), 1);
  const json request = {{"cli_session_id", kRoot}, {"children", json::array({worker("w1", "t-first")})}};

  // A start for the root waits in the parked queue: the root counts as running here.
  auto park = [](cr::CliRunner& r) -> boost::asio::awaitable<void> {
    auto parked = co_await r.parked_starts().lock();
    parked->push_back(json{{"cli_session_id", kRoot}});
  };
  rt.block_on(park(*runner));
  rt.block_on(cr::transcript_backfill::run_reconcile(runner, request, nullptr));
  EXPECT_TRUE(frames.empty());
  int skipped = 0;
  for (const auto& r : logs.records()) skipped += r.message == "Claude worker backfill skipped: root root-1 is running here";
  EXPECT_EQ(skipped, 1);

  auto unpark = [](cr::CliRunner& r) -> boost::asio::awaitable<void> {
    auto parked = co_await r.parked_starts().lock();
    parked->clear();
  };
  rt.block_on(unpark(*runner));
  rt.block_on(cr::transcript_backfill::run_reconcile(runner, request, nullptr));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["data"]["event"]["message"]["text"], "answer");
  // No root session id: nothing at all.
  rt.block_on(cr::transcript_backfill::run_reconcile(runner, json{{"cli_session_id", ""}}, nullptr));
  EXPECT_EQ(frames.size(), 2u);
  unsetenv("CLAUDE_CONFIG_DIR");
}

}  // namespace claude_transcripts_test
