#pragma once
// One Codex runtime: the transport handle kept in the runtime's registry entry, the shared state
// its tasks work on, the thread start or resume that creates it, the turn loop that reads the app
// server's socket, the conversion of its notifications into turn events, the answers to its own
// requests, and the delivery of turns ("turn/start").
//
// Tasks of one runtime: the writer (only sender on the socket), the turn loop (only reader), the
// session reader (only consumer of the event channel) and short tasks (interrupts, the
// compaction watch). Everything else queues frames on the writer queue and waits on one-shot
// replies that the turn loop completes.
//
// Lock order: the runtime registry first, then `tracker_mutex`; the other asynchronous mutexes
// below are taken alone, for one map or record operation, never across a socket read or send.
// Flags and counters are atomics. Every member may be used from any runtime thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_children.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/rpc.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"
#include "app_lib/companion_core/cli_runner/transport_services.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::cli_runner::codex_transport {

// The approval policy and sandbox the program runs Codex threads and turns with: no prompts
// (the program cannot show Codex's own), full access.
struct ExecutionPolicy {
  std::string_view approval_policy;
  std::string_view thread_sandbox;  // thread/start and thread/resume
  std::string_view turn_sandbox;    // turn/start's sandboxPolicy type
};
inline constexpr ExecutionPolicy kNoPromptsFullAccess{"never", "danger-full-access", "dangerFullAccess"};

// Time limits of a runtime; tests shorten them.
struct Durations {
  std::chrono::nanoseconds rpc_reply = std::chrono::seconds(10);    // initialize, thread start/resume
  std::chrono::nanoseconds turn_ack = std::chrono::seconds(30);     // turn/start acknowledgement
  std::chrono::nanoseconds steer_ack = std::chrono::seconds(30);    // turn/steer acknowledgement
  std::chrono::nanoseconds interrupt_ack = std::chrono::seconds(30);
  std::chrono::nanoseconds compaction_watch = std::chrono::seconds(300);
};

// The outcome of one "turn/steer".
struct SteerAck {
  enum class Kind { Accepted, Rejected, Unconfirmed };
  Kind kind = Kind::Accepted;
  std::string text;
};

struct SteerWaiter {
  std::string expected_turn_id;
  base::async::OneshotSender<SteerAck> tx;
};

// The running turn, the last 128 ended turns and the waiters of "turn/steer" replies.
struct TurnTracker {
  static constexpr std::size_t kFinishedKept = 128;
  std::deque<std::string> finished_turns;
  std::optional<std::string> active_turn;
  std::map<std::uint64_t, SteerWaiter> steer_waiters;

  void observe_turn(const Value& turn, bool completed);
  bool finished(const std::string& id) const;
};

using TurnStartResult = std::expected<void, std::string>;

// The checked params of one `item/tool/call`.
struct DynamicToolCall {
  std::string thread_id;
  std::string tool;
  std::optional<std::string> worker_thread_id;  // the native child the call comes from
  std::optional<std::string> ns;
  Value request_id;
  Value arguments;
};

namespace dynamic_tools {
template <class T>
class SenderEnd;
}

// The session reader's view of the native children (the registry's own operations are found
// through its namespace).
inline std::string first_identity_for_native_id_locked(native_children::NativeChildRegistry& registry,
                                                       const std::optional<std::string>& native_id,
                                                       std::string default_execution_id) {
  return native_children::first_identity_for_native_id_locked(registry, native_id.value_or(""), default_execution_id);
}

// What the runtime's tasks share; created once by the thread start before any task runs.
struct CodexShared {
  std::string thread_id;
  base::async::Clock* clock = nullptr;
  Durations durations;
  Socket socket;
  WriterQueue writer;
  SessionEvents events;  // event_tx
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<native_children::RequestIds> next_request_id = std::make_shared<native_children::RequestIds>(10);
  std::shared_ptr<native_children::NativeChildRegistry> native_children;  // set by the thread start

  base::async::AsyncMutex turn_start_mutex;
  std::map<std::uint64_t, base::async::OneshotSender<TurnStartResult>> turn_start_waiters;

  base::async::AsyncMutex tracker_mutex;
  TurnTracker tracker;

  base::async::AsyncMutex compaction_ids_mutex;
  std::set<std::uint64_t> compaction_request_ids;
  std::atomic<bool> compaction_running{false};
  std::atomic<std::uint64_t> compaction_generation{0};
  base::async::AsyncMutex compaction_turns_mutex;  // the turn loop's alone
  std::set<std::string> compaction_turn_ids;

  std::atomic<bool> assistant_seen{false};
  base::async::AsyncMutex usage_mutex;
  Value context_usage = Value::object();
  base::async::AsyncMutex buffers_mutex;
  std::map<std::string, std::string> agent_message_buffers;

  // The dynamic-tool proxy's call queue (none without a proxy); the turn loop drops it when it
  // ends, which ends the proxy's dispatcher. `control_socket` is aborted when the runtime stops.
  std::mutex tool_proxy_mutex;
  std::shared_ptr<dynamic_tools::SenderEnd<DynamicToolCall>> tool_proxy;
  Socket control_socket;

  // Each new request id after start-up: 11 first.
  std::uint64_t take_request_id() { return native_children::take_id(*next_request_id); }
  // Puts an event on the event channel; dropped when the reader has gone.
  void emit(Value event) const;
};

// The runtime's transport handle. Dropping the last handle stops the writer and the turn loop.
class CodexTransport final : public RuntimeTransport {
 public:
  CodexTransport(std::shared_ptr<CodexShared> shared, bool resumed_into_new_thread);
  ~CodexTransport() override;
  TransportKind kind() const override { return TransportKind::CodexAppServer; }
  // Starts the parent interrupt as a task of its own and returns at once.
  void interrupt() override;
  boost::asio::awaitable<std::expected<void, std::string>> deliver_turn(Value content) override;

  const std::shared_ptr<CodexShared>& shared() const { return shared_; }
  const std::string& thread_id() const { return shared_->thread_id; }
  bool resumed_into_new_thread() const { return resumed_into_new_thread_; }
  // Stops the writer and the turn loop and ends the socket.
  void stop();

 private:
  std::shared_ptr<CodexShared> shared_;
  bool resumed_into_new_thread_ = false;
};

// --- thread start ---
struct ThreadStartInputs {
  std::string url;
  std::string resume_thread_id;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> developer_instructions;
  SessionEvents events;
  bool require_same_thread = false;
  base::async::Clock* clock = nullptr;  // null: the real clock
  Durations durations;
};
boost::asio::awaitable<std::expected<std::shared_ptr<CodexTransport>, std::string>> start_codex_thread(
    ThreadStartInputs inputs);
Value base_thread_params(const std::optional<std::string>& developer_instructions);
// The "params" of thread/start.
Value thread_start_params(const std::vector<Value>& dynamic_tools, const std::optional<std::string>& cwd,
                          const std::optional<std::string>& model,
                          const std::optional<std::string>& developer_instructions);
inline constexpr std::string_view kCompactPrompt =
    "Write a handoff summary of this conversation so another model can continue it: the user's goals, decisions "
    "made, files or records changed, and the next steps. Keep every open commitment to the user, the attached app "
    "and window with the last verified UI state, and the unfinished task steps. Drop raw tool output, UI trees and "
    "screenshots.";

// --- turn loop ---
boost::asio::awaitable<void> run_codex_turn_loop(std::shared_ptr<CodexShared> shared);
// Tasks of the native children: a discovery loop (its failure logged behind `failure_prefix`) and
// the resume of one child.
void spawn_descendant_discovery(const std::shared_ptr<CodexShared>& shared, std::string_view failure_prefix);
void spawn_child_subscription(const std::shared_ptr<CodexShared>& shared, std::string child_id);
// The turn start result of a "turn/start" reply.
TurnStartResult turn_start_outcome(const Value& reply);
boost::asio::awaitable<void> watch_codex_compaction(std::shared_ptr<CodexShared> shared, std::uint64_t generation,
                                                    std::uint64_t request_id);

// --- notifications and requests ---
boost::asio::awaitable<void> convert_notification(CodexShared& shared, std::string method, Value params);
boost::asio::awaitable<void> handle_context_compacted(CodexShared& shared, const Value& params);

struct ServerRequest {
  Value id;
  std::string method;
  Value params;
  std::string thread_id;
};
void route_user_input_request(CodexShared& shared, ServerRequest request);
// Puts a call on the runtime's dynamic-tool proxy; the failure text when it cannot ("Codex
// dynamic-tool proxy is unavailable" without a proxy, "... stopped" once it has ended).
std::optional<std::string> queue_tool_call(CodexShared& shared, DynamicToolCall call);
std::expected<DynamicToolCall, std::string> parse_dynamic_tool_call(Value request_id, const std::string& thread_id,
                                                                     const Value& params);
Value dynamic_tool_text_result(const std::string& message);
std::optional<Value> tool_spec_from_mcp(const Value& tools, const std::string& name);
// Requests that neither the tool calls, the questions nor the approvals answer are refused.
inline constexpr std::string_view kUnsupportedRequest = "Unsupported Codex server request";

// --- turn delivery ---
std::vector<Value> build_turn_input(const Value& prompt);
boost::asio::awaitable<TurnStartResult> deliver_codex_turn_start(std::shared_ptr<CodexShared> shared, Value prompt);
boost::asio::awaitable<void> remove_turn_start_waiter(CodexShared& shared, std::uint64_t id);

// --- interrupts ---
boost::asio::awaitable<void> send_parent_interrupt(std::shared_ptr<CodexShared> shared);

}  // namespace app_lib::companion_core::cli_runner::codex_transport
