#pragma once
// Claude Code direct sessions: the table of attached Claude threads, the headless `claude`
// children that run their turns (stream-json on standard input and output), the pump of each
// child's output, the observation of the transcripts of threads driven elsewhere (the Claude
// desktop app, a terminal), and the control of a thread: stop, approvals and the holder check.
//
//   start (new session):  handle_start -> spawn_headless -> install_child -> start_pump -> user line
//   send:                 start_headless (live child, or a new "--resume" child)
//   watch:                watch -> attach [-> finish_attach] -> the watcher loop's Claude pass
//   stop:                 direct_session_claude_control::stop
//
// Threading: every operation is a coroutine that may run on any runtime thread.
// ClaudeSessionRegistry's mutex is an ordinary mutex held for one lookup or change only: never
// across an await, a file read, a child wait or a frame send, so a blocking job (the search for
// an in-app start) may take it too. It is never held together with another table's lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/oneshot.hpp"
#include "app_lib/companion_core/coding_app_handoff_queue.hpp"
#include "app_lib/companion_core/direct_session_claude_app_start.hpp"
#include "app_lib/companion_core/direct_session_claude_transcript.hpp"
#include "app_lib/companion_core/direct_session_transport.hpp"

namespace base::process {
class Child;
class PipeReader;
}  // namespace base::process

namespace app_lib::companion_core::direct_session_claude {

using Value = nlohmann::json;
using direct_session_claude_transcript::Instant;
using direct_session_claude_transcript::TranscriptMapState;
using direct_session_transport::ClaudeStdinWriter;
using direct_session_transport::DirectSessionContext;

inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_claude";

// One attached thread.
struct ClaudeSessionRecord {
  std::shared_ptr<base::process::Child> child;  // the live headless child, if any
  std::string cwd;                              // as the service gave it at attach
  std::string turn_text;                        // the headless turn's text so far
  TranscriptMapState map_state;
  std::optional<std::filesystem::path> transcript_path;
  std::optional<std::filesystem::path> brief_path;  // an in-app start's task brief
  std::optional<Instant> hold_checked_at;
  std::map<std::string, Value> control_requests;  // pending approvals: request id -> tool input
  direct_session_claude_pump::TaskTable tasks;
  std::shared_ptr<ClaudeStdinWriter> stdin_writer;
  std::uint64_t generation = 0;  // +1 per installed child; a pump only touches its own
  std::uint64_t offset = 0;      // transcript bytes consumed
  bool turn_in_flight = false;
  bool transcript_seen = false;
  bool held = false;
  bool hold_check_running = false;
};

struct ClaudeSessionRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, ClaudeSessionRecord> records;  // only while `mutex` is held
};
ClaudeSessionRegistry& claude_sessions();
// A Claude thread id as this program takes it: the hyphenated UUID form (36 characters), so it
// is safe as a file name and as the value of "--resume=".
bool is_thread_id(std::string_view id);
// The ids of the attached threads (takes the lock; callable from a blocking job).
std::set<std::string> attached_thread_ids();

// A refused turn: the message and, where the service must tell cases apart, a code.
struct Refusal {
  std::string reason;
  std::optional<std::string> code;
  bool operator==(const Refusal&) const = default;
};

inline constexpr std::string_view kNoConfig = "Cannot find your Claude config folder.";
inline constexpr std::string_view kNeedsFirstMessage = "A direct session needs a first message.";
inline constexpr std::string_view kStartMissing =
    "Claude Code is not installed on this computer. Install it, then try again.";
inline constexpr std::string_view kSendMissing = "Claude Code is not installed on this computer.";
inline constexpr std::string_view kLaunchFailed = "Could not launch Claude: ";
inline constexpr std::string_view kFirstTurnRefused = "Claude would not take that message.";
inline constexpr std::string_view kTurnRefused = "Claude would not take that turn.";
inline constexpr std::string_view kTurnRefusedBecause = "Claude would not take that turn: ";

// "<display name> · runs in Korvel" when the name is not blank, else "".
std::string session_title(std::string_view display_name);
ClaudeSessionRecord new_session_record(std::string cwd, std::optional<std::filesystem::path> transcript,
                                       std::uint64_t offset);
// When the hand-off of a headless start may open the session in the app: once its transcript is
// written, or, with no transcript path to wait for, 3 seconds after it was queued.
coding_app_handoff_queue::HandoffReady first_turn_handoff_ready(const std::optional<std::filesystem::path>& transcript);

// A started child: the process (its output already taken), its output and its input's writer.
struct HeadlessChild {
  std::shared_ptr<base::process::Child> process;
  std::unique_ptr<base::process::PipeReader> output;
  std::shared_ptr<ClaudeStdinWriter> writer;
};
// Starts `program args` in `cwd` with the direct sessions' child environment; its standard error
// goes to the stderr logger (a task on the caller's executor).
boost::asio::awaitable<std::expected<HeadlessChild, std::string>> spawn_headless(std::string program,
                                                                                 std::vector<std::string> args,
                                                                                 std::string cwd);
// Logs every non-blank line at debug level as "[claude stderr] <line>".
boost::asio::awaitable<void> log_stderr(std::unique_ptr<base::process::PipeReader> stream);
// Installs the child into the thread's record (a previous child is dropped): its writer, the
// next generation, an empty turn text and task table, a turn in flight. None when the record
// is gone.
std::optional<std::uint64_t> install_child(const std::string& thread_id, std::shared_ptr<base::process::Child> child,
                                           std::shared_ptr<ClaudeStdinWriter> writer);
// Starts the child's stream pump as a task of its own (nothing without an output).
void start_pump(const DirectSessionContext& ctx, std::string thread_id,
                std::unique_ptr<base::process::PipeReader> output, std::uint64_t generation);

// `direct_session.start` for "claude": checks, a new headless session, the reply.
boost::asio::awaitable<void> handle_start(std::string search_path, Value data, DirectSessionContext ctx);
// One turn of `direct_session.send` into a thread: nothing when the turn went out.
boost::asio::awaitable<std::optional<Refusal>> start_headless(DirectSessionContext ctx, Value data,
                                                              std::string search_path);

}  // namespace app_lib::companion_core::direct_session_claude

namespace app_lib::companion_core::direct_session_claude_protocol {
using nlohmann::json;
// -p, stream-json both ways, --verbose, "--resume=<id>" or --session-id with the id, --name (when not
// empty), --model (when not blank, as given), --permission-mode auto, --permission-prompt-tool stdio.
std::vector<std::string> headless_args(bool resume, const std::string& session_id, const std::string& name,
                                       const std::optional<std::string>& model);
// {"message": {"content": text, "role": "user"}, "type": "user"}.
json user_turn_line(const std::string& text);
// The allow answer to a permission request, with the tool input as the child sent it.
json control_response(const std::string& request_id, const json& input);
}  // namespace app_lib::companion_core::direct_session_claude_protocol

namespace app_lib::companion_core::direct_session_claude_attach {
using direct_session_transport::DirectSessionContext;
using Value = nlohmann::json;
// Registers the thread (a plain absolute `cwd`, an id in UUID form) with its transcript's size as the
// baseline; true when it is attached afterwards (also when it already was).
boost::asio::awaitable<bool> attach(std::string thread_id, std::string cwd);
// Rebuilds the thread's mapping state from the last 1 MiB before the baseline and, unless a turn
// is still open there, sends "turn_end" with the last turn's text.
boost::asio::awaitable<void> finish_attach(DirectSessionContext ctx, std::string thread_id);
// `direct_session.watch` for "claude".
boost::asio::awaitable<void> watch(Value data, DirectSessionContext ctx);
}  // namespace app_lib::companion_core::direct_session_claude_attach

namespace app_lib::companion_core::direct_session_claude_observe {
using direct_session_transport::DirectSessionContext;
// Moves the baseline to the transcript's end, resets the mapping and drops pending approvals.
boost::asio::awaitable<void> observe(std::string thread_id);
struct OverdueTool {
  std::string tool_use_id;
  std::string tool;
  bool still_open = false;
  bool operator==(const OverdueTool&) const = default;
};
boost::asio::awaitable<void> report_app_waiting(DirectSessionContext ctx, std::string thread_id,
                                                std::vector<OverdueTool> overdue);
// Releases the thread to the app: its record removed, its child ended, its brief deleted and,
// when it was held, "app_hold" {held: true}.
boost::asio::awaitable<void> report_app_hold(DirectSessionContext ctx, std::string thread_id);

// What one pass (or a send's look) reads of a transcript at most; a longer growth is read on later.
inline constexpr std::uint64_t kTranscriptPassCap = 4 * 1'048'576;
// At most `length` bytes of the file from `start`; none when it cannot be opened or read.
std::optional<std::string> read_transcript_range(const std::filesystem::path& path, std::uint64_t start,
                                                 std::uint64_t length);
// What a pass consumes of the bytes read past `offset`: the whole lines (up to the last line
// feed); 0 when there is no line feed.
std::size_t whole_lines(std::string_view bytes);
// The watcher loop's Claude pass: every observed transcript read on, quiet turns settled, tools
// open long reported, vanished or shrunk transcripts closed, held threads checked again.
boost::asio::awaitable<void> watch_pass(DirectSessionContext ctx);
}  // namespace app_lib::companion_core::direct_session_claude_observe

namespace app_lib::companion_core::direct_session_pump {
// Tool uses of an open turn open 30 s (still open) or 10 s (waiting) and not yet reported so;
// marks them reported. Empty when no turn is open.
std::vector<direct_session_claude_observe::OverdueTool> overdue_tools(
    direct_session_claude_transcript::TranscriptMapState& state, direct_session_claude_transcript::Instant now);
}  // namespace app_lib::companion_core::direct_session_pump

namespace app_lib::companion_core::direct_session_claude_pump {
using direct_session_transport::DirectSessionContext;
inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_claude_pump";
inline constexpr std::chrono::seconds kReapLimit{10};
inline constexpr std::chrono::seconds kIdleLimit{10};
inline constexpr std::chrono::seconds kWaitingRepeat{300};
// Reads the child's output until it ends or the record belongs to another child.
boost::asio::awaitable<void> pump_claude(DirectSessionContext ctx, std::string thread_id,
                                         std::unique_ptr<base::process::PipeReader> output, std::uint64_t generation);
// Waits up to 10 s for the child's exit, then ends it.
boost::asio::awaitable<void> reap_child(std::shared_ptr<base::process::Child> child, base::async::Clock& clock);
// 10 s after a turn closed the child's input, ends the child unless a send gave it a writer again.
boost::asio::awaitable<void> end_idle_child(std::string thread_id, std::uint64_t generation, base::async::Clock& clock);
}  // namespace app_lib::companion_core::direct_session_claude_pump

namespace app_lib::companion_core::direct_session_claude_control {
using direct_session_transport::DirectSessionContext;
inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_claude_control";
inline constexpr std::chrono::seconds kApprovalLimit{600};
inline constexpr std::chrono::seconds kHoldRecheck{30};
inline constexpr std::string_view kDenied = "Denied in Korvel.";
inline constexpr std::string_view kTimedOut = "Approval timed out.";
// Denies the request after 600 s unless it was answered (or dropped) meanwhile.
boost::asio::awaitable<void> approval_timeout(std::string thread_id, std::string request_id, base::async::Clock& clock);
// The user's decision on a Claude approval; false when no thread holds the request.
boost::asio::awaitable<bool> decide(std::string request_id, bool approved);
// Records the hold state and sends "app_hold" unless the thread was and is free.
boost::asio::awaitable<void> report_app_hold(DirectSessionContext ctx, std::string thread_id, bool held);
// The holder check of a held thread (the watcher loop set `hold_check_running`).
boost::asio::awaitable<void> check_app_hold(DirectSessionContext ctx, std::string thread_id,
                                            std::optional<std::filesystem::path> transcript);
// `direct_session.stop` of a thread: the answer's data ({stopped, reason?}).
boost::asio::awaitable<nlohmann::json> stop(std::string thread_id, DirectSessionContext ctx);
// Whether a holder check of the record is due now (held, none running, the last one at least
// 29 s ago); sets `hold_check_running` when it is.
bool take_due_holder_check(direct_session_claude::ClaudeSessionRecord& record, direct_session_claude::Instant now);
}  // namespace app_lib::companion_core::direct_session_claude_control

namespace app_lib::companion_core::direct_session_claude_app_start {
using direct_session_transport::DirectSessionContext;
// Messages longer than this many characters go through a task brief.
inline constexpr std::size_t kBriefThreshold = 14336;
// What the in-app start tells the waiting start: typed (no reason), or why nothing was typed.
struct TypingReport {
  std::optional<std::string> reason;
};
struct FoundReport {
  FoundAppSession session;
  std::optional<std::filesystem::path> brief_path;
};
// The in-app start: claims the session ref, writes the brief when the message is long, drives
// the app (one start at a time), reports whether anything was typed, waits for the session and
// reports it, or settles the start itself once nobody listens.
boost::asio::awaitable<void> run_in_app_start(std::string session_ref, std::filesystem::path config_dir,
                                              std::string cwd, std::string message,
                                              std::chrono::steady_clock::time_point task_deadline,
                                              DirectSessionContext ctx,
                                              base::async::OneshotSender<TypingReport> typed,
                                              base::async::OneshotSender<FoundReport> found);
}  // namespace app_lib::companion_core::direct_session_claude_app_start
