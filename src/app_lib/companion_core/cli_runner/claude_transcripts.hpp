#pragma once
// Claude Code's own session transcripts, read back to learn what a sub-agent ("worker") of a root
// session did: which run of the worker a tool call of the parent started, and the worker's final
// answer in that run. Then the worker backfill, which turns those answers into the frames the
// service would have received had the root session's output been read while the worker ran.
//
// Every routine here is a plain function of the files at the moment of reading, with bounded
// reads: a size cap per file, a cap per JSON line, no links followed anywhere below the projects
// folder, a last line without line feed ignored. Nothing here logs a file problem or fails: a
// worker that cannot be read counts as unknown. Blocking file work: run it on the blocking pool.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner::claude_native_history {

using Value = nlohmann::json;

inline constexpr std::size_t kTranscriptCap = 67108864;  // 64 MiB
inline constexpr std::size_t kMetaCap = 65536;           // 64 KiB
inline constexpr std::size_t kMaxLineBytes = 4194304;    // 4 MiB
inline constexpr std::size_t kMaxBackfillWorkers = 64;
inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::claude_native_history";

// The projects folder from an environment (variable -> value): CLAUDE_CONFIG_DIR ("~" expanded)
// or the home folder's ".claude", joined with "projects".
std::optional<std::string> claude_projects_folder(const std::map<std::string, std::string>& env);

// Root session ids: 1 to 128 ASCII letters, digits or "-"; native ids: 1 to 64 letters or digits.
bool valid_root_session_id(std::string_view id);
bool valid_native_id(std::string_view id);

// Names of the project folders that hold "<root>.jsonl", in listing order; nothing when the
// projects folder is not absolute or cannot be listed.
std::optional<std::vector<std::string>> list_session_projects(const std::string& projects, const std::string& root);
// The next candidate from `*next` on whose "<candidate>/<root>/subagents/<file>" is a plain file.
std::optional<std::string> find_worker_project(const std::vector<std::string>& candidates, std::size_t& next,
                                               const std::string& projects, const std::string& root,
                                               const std::string& file);
// The bytes of base/folders.../file, opened without following any link below `base` (and not
// `base` itself when it is a link); nothing when larger than `cap`.
std::optional<std::string> read_bounded_file(const std::string& base, const std::vector<std::string>& folders,
                                             const std::string& file, std::size_t cap);

// A cursor over the complete lines of a buffer (bytes after the last line feed are dropped).
class JsonLineCursor {
 public:
  explicit JsonLineCursor(std::string_view bytes);
  // The next line that holds one of `needles` (any line when empty) and parses to an object.
  std::optional<Value> next(const std::vector<std::string_view>& needles = {});

 private:
  std::string_view rest_;
};

bool agent_id_matches(const Value& record, const std::optional<std::string>& native_id);
bool record_in_scope(const Value& record, const std::string& root, const std::optional<std::string>& native_id);

struct ProjectResumeIndex {
  std::map<std::string, std::vector<std::string>> resumes;  // native id -> confirmed SendMessage tool use ids
  std::set<std::string> foreign;                            // native ids named by other sessions
};
ProjectResumeIndex build_resume_index(std::string_view root_transcript, const std::string& root);
// The run number (2 or more) that the tool use id resumed.
std::optional<std::uint32_t> resume_ordinal(const ProjectResumeIndex& index, const std::string& native_id,
                                            const std::string& tool_use_id);

struct WorkerRunOutcome {
  enum class Kind { NotUsable, RunNotReached, NoFinalAnswer, FinalAnswer };
  Kind kind = Kind::NotUsable;
  std::string message_id;
  std::string text;
};
WorkerRunOutcome read_worker_segment(std::string_view worker_transcript, const std::string& root,
                                     const std::string& native_id, std::uint32_t run);
void collect_text_blocks(const Value& blocks, std::vector<std::string>& out);

enum class WorkerBackfillMode { Reconcile, Restore };

// The stream.event frames that replay the workers (records with native_id, parent_native_id,
// tool_use_id, parent_execution_id), in order; at most the first 64 workers are read.
std::vector<Value> backfill_worker_history(WorkerBackfillMode mode, const std::string& projects,
                                           const std::string& root, const std::vector<Value>& workers);

// The worker records of `_native_subagent_restored`, in key order.
std::vector<Value> restored_worker_records(const Value& restored, const std::string& parent_execution_id);

}  // namespace app_lib::companion_core::cli_runner::claude_native_history
