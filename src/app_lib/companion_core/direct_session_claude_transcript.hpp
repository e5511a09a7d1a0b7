#pragma once
// Claude Code's transcripts and stream lines as the Claude direct sessions read them:
//  - where a session's transcript lies (the config folder, "projects", a folder named after the
//    checkout's canonical path, the session id with ".jsonl");
//  - the mapping of transcript entries, in file order, to turn starts, turn ends and progress
//    labels, with the state carried from entry to entry;
//  - the classification of one line of a headless child's stream-json output;
//  - the table of background tasks a child reports.
// Pure functions over JSON values and texts; any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/direct_session_progress.hpp"

namespace app_lib::companion_core::direct_session_claude_transcript {

using Value = nlohmann::json;
using direct_session_progress::ProgressLabel;
using Instant = std::chrono::steady_clock::time_point;

// The folder with every link resolved, as UTF-8 text (invalid bytes replaced), without a
// verbatim prefix ("\\?\UNC\x" becomes "\\x", "\\?\x" becomes "x"); the text as given when it
// cannot be resolved (missing folder, no access).
std::string canonical_folder(std::string_view folder);
// The verbatim prefix removal alone.
std::string strip_verbatim_prefix(std::string text);

// config / "projects" / project folder name of `folder` / (session id + ".jsonl"); none when the
// name would be longer than 200 bytes. Callers pass the canonical folder.
std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& config_dir, std::string_view folder,
                                                     std::string_view session_id);

// --- entry mapping

struct PendingToolUse {
  std::string id;
  std::string name;
  ProgressLabel label;
  Instant started;
  bool reported_waiting = false;
  bool reported_still_open = false;
};

struct TranscriptMapState {
  std::string text;  // the last non-empty assistant text of the open turn
  std::vector<PendingToolUse> pending;
  std::optional<std::string> last_prompt_uuid;
  bool in_turn = false;
  bool end_seen_without_text = false;
  bool after_queued = false;
};

struct TranscriptEvent {
  enum class Kind { None, TurnStarted, TurnEnded, Progress };
  Kind kind = Kind::None;
  std::string text;                   // TurnEnded
  std::optional<ProgressLabel> label;  // Progress
};

// A string content itself; of a list the `text` of every "text" block joined; else "".
std::string content_text(const Value& content);
// The content text begins with "[Request interrupted by user".
bool is_interrupt_notice(const Value& content);
// Closes the turn; the collected text, else the fallback.
TranscriptEvent end_turn(TranscriptMapState& state, std::string fallback);
// Removes answered tool uses; the label of the last one that had been reported waiting.
TranscriptEvent settle_tool_results(TranscriptMapState& state, const Value& content);
// The last non-blank line, trimmed and cut at 120 characters, as a label without key.
TranscriptEvent text_progress(std::string_view text);
// The label of every "tool_use" block of a content list, in order.
std::vector<ProgressLabel> tool_use_labels(const Value& content);
// The state after all entries and the last turn's text.
std::pair<TranscriptMapState, std::optional<std::string>> replay_history(const std::vector<Value>& entries,
                                                                        Instant now);
// True at the first user or assistant entry that is not a side chain, meta or queued-only.
bool has_conversation_entry(std::string_view text);

}  // namespace app_lib::companion_core::direct_session_claude_transcript

namespace app_lib::companion_core::direct_session_claude_attach {
using direct_session_claude_transcript::Instant;
using direct_session_claude_transcript::TranscriptEvent;
using direct_session_claude_transcript::TranscriptMapState;
TranscriptEvent map_transcript_entry(TranscriptMapState& state, const nlohmann::json& entry, Instant now);
}  // namespace app_lib::companion_core::direct_session_claude_attach

namespace app_lib::companion_core::direct_session_claude_observe {
using direct_session_claude_transcript::Instant;
using direct_session_claude_transcript::TranscriptEvent;
using direct_session_claude_transcript::TranscriptMapState;
// The events of the lines of newly read text (lines that are not JSON are skipped), in order.
std::vector<TranscriptEvent> read_transcript_lines(TranscriptMapState& state, std::string_view text, Instant now);
}  // namespace app_lib::companion_core::direct_session_claude_observe

namespace app_lib::companion_core::direct_session_claude_pump {

using Value = nlohmann::json;
using direct_session_progress::ProgressLabel;

// One line of a headless child's stream.
struct ClaudeStreamLine {
  enum class Kind { Assistant, System, Result, ControlRequest, Ignored };
  Kind kind = Kind::Ignored;
  std::string text;                   // Assistant, Result
  std::vector<ProgressLabel> labels;  // Assistant
  Value line;                         // System: the whole line
  bool ok = true;                     // Result: false for a failed turn
  std::string request_id;             // ControlRequest
  std::string tool;                   // ControlRequest
  std::string summary;                // ControlRequest
  Value input;                        // ControlRequest
};

// Never fails: whatever is not recognised is Ignored. A result is a failure when `is_error` is
// true or its `subtype` begins with "error".
ClaudeStreamLine classify_line(const Value& line);
// The description when there is one, else the request's `tool_name` text.
std::optional<std::string> request_summary(const std::optional<std::string>& description, const Value& request);

// --- background tasks

struct BackgroundTask {
  std::string task_type;
  bool owned_by_subagent = false;
  bool operator==(const BackgroundTask&) const = default;
};
using TaskTable = std::map<std::string, BackgroundTask>;

void apply_task_event(TaskTable& table, const Value& line);
TaskTable rebuild_tasks(const TaskTable& old, const Value& tasks);
// Tasks that hold a turn open: all but the main agent's own shell tasks.
std::uint32_t count_holding_tasks(const TaskTable& table);
bool has_own_shell_task(const TaskTable& table);

}  // namespace app_lib::companion_core::direct_session_claude_pump
