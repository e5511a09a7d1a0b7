#pragma once
// Claude Code's own sub-agents (tasks) as one session reader sees them. Claude Code interleaves
// the lines of its tasks with the parent's on one standard output; every line passes through
// `collect_subagent_events`, which keeps the session's `ClaudeSubagentTracker` and returns the
// "native_subagent" events the line produced: a task started, changed status, said something,
// used a tool, gave its final answer, changed its context figures, or received a message or a
// control of the service through the parent's "SendMessage" tool.
//
// Threading: a tracker belongs to one reader task and is only touched from it, while that task
// holds the runtime registry's lock; it has no lock of its own. `describe_tool_activity` keeps no
// state and may be called from anywhere.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/claude_native_history.hpp"
#include "app_lib/companion_core/cli_runner/subagent_stream_state.hpp"

namespace app_lib::companion_core::cli_runner::claude_native {

using Value = nlohmann::json;

inline constexpr std::size_t kMaxHeldLines = 1000;
inline constexpr std::size_t kMaxToolNames = 200;
inline constexpr std::size_t kMaxToolNameChars = 200;
inline constexpr std::size_t kMaxToolInputBytes = 8192;
inline constexpr std::size_t kMaxControlErrorChars = 2000;

// Context figures of one task.
struct UsageRecord {
  std::optional<std::uint64_t> used_tokens;
  std::optional<std::uint64_t> context_window;
  std::optional<std::string> model;
};

struct ContextUsageChange {
  std::optional<std::uint64_t> used_tokens;
  std::optional<std::uint64_t> context_window;
  std::string task_id;
  std::optional<std::string> model;
};

struct SubagentUsageTracker {
  std::map<std::string, std::uint64_t> context_windows;  // model -> window
  std::map<std::string, UsageRecord> records;            // task id -> figures
};

// A service control carried by a parent's "SendMessage" call, waiting for its tool result.
struct PendingControl {
  std::string request_id;
  std::string task_id;
  bool restored = false;
};

struct ClaudeSubagentTracker {
  stdout_reader::SubagentStreamState stream;
  SubagentUsageTracker usage;
  // The clock that paces partial messages (steady time; tests replace it).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

  std::unordered_map<std::string, std::string> task_parents;
  std::unordered_map<std::string, std::string> tool_use_tasks;
  std::unordered_map<std::string, std::string> pending_prompts;
  std::unordered_map<std::string, std::string> pending_titles;
  std::unordered_map<std::string, std::vector<Value>> held_events;
  std::set<std::string> active_tasks;
  std::set<std::string> completed_tasks;
  std::set<std::string> answer_pending;
  std::unordered_map<std::string, std::string> task_tool_uses;
  std::set<std::pair<std::string, std::string>> started_pairs;
  std::set<std::string> restarted_tasks;
  std::unordered_map<std::string, std::pair<std::string, std::vector<std::string>>> answer_texts;
  std::set<std::string> restored_tasks;
  std::unordered_map<std::string, std::string> sent_messages;
  std::unordered_map<std::string, PendingControl> pending_controls;
};

// --- tool activity ---
// The one-line message of a tool call: "Using X" while it runs, "Finished X" once its result came.
// `input` is given for a running call whose input is known (null when it has none).
Value describe_tool_activity(const std::string& call_id, const std::string& tool_name, bool finished,
                             const std::optional<Value>& input);
Value tool_activity_message(stdout_reader::SubagentStreamState& state, const std::string& call_id,
                            const std::optional<std::string>& tool_name, bool finished,
                            const std::optional<Value>& input);
Value content_item_activity(stdout_reader::SubagentStreamState& state, const std::string& call_id, const Value& block);
std::vector<Value> stream_tool_start_activity(stdout_reader::SubagentStreamState& state, const Value& block,
                                              const std::string& call_id);

// --- streamed text ---
std::vector<Value> subagent_stream_messages(ClaudeSubagentTracker& tracker, const std::string& task_id,
                                            const Value& line);
std::vector<Value> partial_text_message(const std::string& message_id, const std::string& text);

// --- context usage ---
std::optional<ContextUsageChange> observe_subagent_usage(SubagentUsageTracker& usage, const std::string& task_id,
                                                         const Value& line);
std::optional<ContextUsageChange> update_context_usage(SubagentUsageTracker& usage, const std::string& task_id,
                                                       std::optional<std::uint64_t> used_tokens,
                                                       std::optional<std::uint64_t> window);
std::optional<ContextUsageChange> reset_context_usage(SubagentUsageTracker& usage, const std::string& task_id);
Value context_usage_event(const ContextUsageChange& change, const ClaudeSubagentTracker& tracker);
// After a `result` line: learns the context windows of its `modelUsage` and returns the changes of
// the tasks whose model's window it has just learned, in task id order.
std::vector<ContextUsageChange> subagent_context_windows(SubagentUsageTracker& usage, const Value& result_line);
std::vector<Value> subagent_context_usage_events(const ClaudeSubagentTracker& tracker,
                                                 const std::vector<ContextUsageChange>& changes);

// --- tracking ---
Value subagent_event_for(const ClaudeSubagentTracker& tracker, const std::string& task_id,
                         const std::string& event_name, const Value& line);
std::optional<std::string> subagent_title(const std::optional<std::string>& remembered, const Value& line);
std::optional<std::string> task_status_text(const std::optional<std::string>& given, const Value& line);
std::string root_parent_id(const Value& line);
std::pair<std::string, std::string> join_answer_texts(const std::pair<std::string, std::vector<std::string>>& answer);
std::optional<std::pair<std::string, std::string>> final_answer(
    const std::optional<std::pair<std::string, std::string>>& joined, const Value& line, const std::string& tool_use_id);
std::vector<Value> message_events(const std::vector<Value>& messages, const ClaudeSubagentTracker& tracker,
                                  const std::string& task_id, const Value& line);
// Nothing when the line is not sub-agent traffic; otherwise its events (possibly none).
std::optional<std::vector<Value>> track_subagent_event(ClaudeSubagentTracker& tracker, const Value& line);

// The reader's per-line sub-agent pass (see the file comment). `metadata` is the runtime entry's
// own and is changed in place.
struct SubagentEvents {
  std::string execution_id;  // the execution the events are reported under
  std::vector<Value> events;
  bool consumed = false;     // the line was sub-agent traffic; the reader does not handle it further
};
SubagentEvents collect_subagent_events(ClaudeSubagentTracker& tracker, Value& metadata,
                                       const std::string& execution_id, const Value& line);

// --- running sub-agents ---
// The record of a running task, none when the task has no first identity (`first_identities`:
// native id -> execution first attributed to it).
std::optional<claude_native_history::StoppedWorkerRecord> active_subagent_record(
    const ClaudeSubagentTracker& tracker, const std::map<std::string, std::string>& first_identities,
    const std::string& task_id);
std::vector<claude_native_history::StoppedWorkerRecord> active_subagent_records(
    const ClaudeSubagentTracker& tracker, const std::map<std::string, std::string>& first_identities);

}  // namespace app_lib::companion_core::cli_runner::claude_native
