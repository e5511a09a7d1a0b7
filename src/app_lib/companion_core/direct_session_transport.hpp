#pragma once
// What every direct-session provider shares: the context the handlers pass on, the frames they
// send the service (`direct_session.event` and the `*.result` replies), the process-wide JSON-RPC
// id counter and the request operation of a Codex app server, the table of attached Codex
// threads and the end of such a session, and the check of the folder a session runs in.
//
// Threading: every function may be called from any task. CodexThreadRegistry's mutex and each
// PendingReplies mutex are held for one lookup or change only, never across a send, a request or
// a process wait, and never together with another direct-session table's lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/rpc.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace base::process {
class Child;
class PipeWriter;
}
namespace app_lib::companion_core::cli_runner {
struct MemoryContext;
}

namespace app_lib::companion_core::direct_session_transport {

using Value = nlohmann::json;

inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_transport";

// The handles a direct-session handler passes on: the service link (its clock is the sessions'
// clock) and the account details the attachment builder needs.
struct DirectSessionContext {
  ws_client::sender::WsSender sender;
  std::shared_ptr<cli_runner::MemoryContext> memory;
  // The sessions' time (time-outs, idle endings, the watcher loop); the sender's when unset.
  base::async::Clock* clock = nullptr;
  base::async::Clock& time() const { return clock ? *clock : sender.time(); }
};

// --- frames to the service

// {"type": "direct_session.event", "data": {provider, thread_id, event, ...payload}}; a payload
// member replaces one of the three; a payload that is not an object adds nothing. A send failure
// is dropped.
Value event_frame(std::string_view provider, std::string_view thread_id, std::string_view kind, const Value& payload);
boost::asio::awaitable<void> send_event(DirectSessionContext ctx, std::string provider, std::string thread_id,
                                        std::string kind, Value payload = Value::object());
// {"type": type, "data": payload + request_id}; a send failure is dropped.
boost::asio::awaitable<void> send_result(DirectSessionContext ctx, std::string type, std::string request_id,
                                         Value payload);
// Sends any frame (the approval requests) and drops a failure.
boost::asio::awaitable<void> send_frame(DirectSessionContext ctx, Value frame);

// --- the standard input of a headless Claude Code child

// Shared by the session record, the stream pump and the approval answers; holding `mutex` is
// the right to write one line. The pipe closes when the last holder lets go.
struct ClaudeStdinWriter {
  explicit ClaudeStdinWriter(std::unique_ptr<base::process::PipeWriter> p);
  ~ClaudeStdinWriter();
  base::async::AsyncMutex mutex;
  std::unique_ptr<base::process::PipeWriter> pipe;
};

// The value's compact JSON text (keys in ascending order) and "\n", written whole under the
// writer's lock; the system's error text when the write fails (part of the line may be out).
boost::asio::awaitable<std::expected<void, std::string>> write_claude_line(std::shared_ptr<ClaudeStdinWriter> writer,
                                                                           Value line);

// --- JSON-RPC to the Codex app servers of direct sessions

// One process-wide counter: 10000 first, then each next integer, shared by every request to any
// direct-session app server.
inline constexpr std::uint64_t kFirstRpcId = 10000;
std::uint64_t next_rpc_id();
// Tests only: the next id handed out becomes `first`.
void reset_rpc_ids(std::uint64_t first = kFirstRpcId);

// A reply: the response's `result` (null without one) or the compact JSON text of its `error`.
using RpcReply = std::expected<Value, std::string>;

// The waiting requests of one app-server connection, by JSON-RPC id.
struct PendingReplies {
  base::async::AsyncMutex mutex;
  std::map<std::uint64_t, base::async::OneshotSender<RpcReply>> slots;
};

// The writer of one Codex thread: the queue the runner's socket writer sends from, and the table
// the pump completes replies from. Copies share both.
struct CodexWriter {
  cli_runner::codex_transport::WriterQueue queue;
  std::shared_ptr<PendingReplies> pending;
};

inline constexpr std::string_view kWriterGone = "app-server writer gone";
inline constexpr std::string_view kReplyChannelClosed = "app-server reply channel closed";
inline constexpr std::chrono::seconds kRequestLimit{10};

// One request through the writer: the next id, the reply slot stored, the request queued, its
// reply awaited for at most 10 s. Failures: "app-server writer gone", "app-server reply channel
// closed", "{method} timed out", or the app server's error text.
boost::asio::awaitable<RpcReply> app_server_request(CodexWriter writer, std::string method, Value params,
                                                    base::async::Clock& clock);

// --- attached Codex threads

struct CodexThreadEntry {
  std::shared_ptr<base::process::Child> process;  // the thread's private app server
  std::string codex_path;
  std::string cwd;
  std::string turn_text;
  std::optional<std::string> active_turn_id;
  std::optional<std::string> last_progress_text;
  CodexWriter writer;
  std::map<std::string, std::uint64_t> pending_approvals;
  std::set<std::string> known_turn_ids;
  std::set<std::string> running_turn_ids;
  std::uint32_t failed_reads = 0;
  bool turns_primed = true;
  bool running_in_app = false;
  bool watch_only = false;
};

struct CodexThreadRegistry {
  base::async::AsyncMutex mutex;
  std::unordered_map<std::string, CodexThreadEntry> entries;  // only while `mutex` is held
};
CodexThreadRegistry& codex_threads();

// Ends a child: asks it to terminate and, when that worked, waits for its exit.
boost::asio::awaitable<void> end_process(std::shared_ptr<base::process::Child> child);

// Removes the thread's entry; its writer queue is closed (so its socket writer and pump end and
// later requests fail with "app-server writer gone") and its app server ended and awaited.
boost::asio::awaitable<void> end_codex_session(std::string thread_id);

// --- the checkout a session runs in

inline constexpr std::string_view kBadFolder = "Korvel can't start a session in that folder.";
inline constexpr std::string_view kOwnWorkspace =
    "That folder is Korvel's own chat workspace, not a repo. Start the session in your repo checkout.";
inline constexpr std::string_view kMissingCheckout = "That checkout path does not exist.";
inline constexpr std::string_view kGitSilent = "Git did not answer for that checkout. Try again.";
inline constexpr std::string_view kGitMissing = "Git is not available for that checkout.";
inline constexpr std::string_view kNotCheckout = "That folder is not a git checkout.";

// True when the canonical folder is the file-system root, or the home folder (canonicalised) or
// the folder that holds it.
bool path_within(const std::string& canonical_folder, std::string_view home);

struct CheckoutOptions {
  std::string git_program = "git";
  std::chrono::seconds git_limit{5};
};
// Nothing when the folder may host a session, else the refusal text.
boost::asio::awaitable<std::optional<std::string>> check_checkout(std::string folder, base::async::Clock& clock,
                                                                  CheckoutOptions options = {});

}  // namespace app_lib::companion_core::direct_session_transport
