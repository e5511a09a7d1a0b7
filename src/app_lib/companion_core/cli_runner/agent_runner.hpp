#pragma once
// The agent runner of one companion run, as the rest of the companion sees it: the entry points
// through which the router, the receiver and the run hand work to the runner, and the shared
// data (runtime registry, parked starts, managed environment) that the router's arms change
// under their locks. The runner itself implements this interface.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::question_broker {
class QuestionBroker;
}

namespace app_lib::companion_core::cli_runner {

// The runner's memory-context settings; copies share their handles (see clone_memory_context).
struct MemoryContext;
class StartTracking;

// The native agent side and the id of the native thread or tool use that made a tool call.
struct NativeAttribution {
  std::string provider;
  std::string native_id;
  // The worker's own execution and the live runtime it belongs to (session key and entry id),
  // when the runner knows them.
  std::string execution_id;
  std::string session_key;
  std::string entry_id;
  bool operator==(const NativeAttribution&) const = default;
};

class AgentRunner {
 public:
  virtual ~AgentRunner() = default;

  // --- execution start ---
  // Handles one start payload up to the agent's first prompt and reports every outcome to the
  // service itself; never fails toward the caller. Returns once the start has been handled.
  virtual boost::asio::awaitable<void> handle_execution_start(Value payload) = 0;
  // Claims and runs the close of the prewarmed runtime of a CLI session; otherwise nothing.
  virtual boost::asio::awaitable<void> discard_prewarm_session(std::string cli_session_id) = 0;
  // The stop work of execution.pause (pause true) and execution.cancel (false): `data` names
  // the execution by `execution_id`.
  virtual boost::asio::awaitable<void> cancel_execution(Value data, bool pause) = 0;

  // --- running sessions ---
  // A relayed prompt (text or content blocks) for a known agent session: a new turn of its idle
  // runtime, or a follow-up queued behind its running turn; whether it reached the runtime.
  virtual boost::asio::awaitable<bool> inject_or_queue(std::string session_id, Value content) {
    (void)session_id;
    (void)content;
    co_return false;
  }
  // Writes `message` as a user message into the live session that runs the execution; false
  // when none runs it or its input is unavailable.
  virtual boost::asio::awaitable<bool> write_cli_stdin(std::string execution_id, std::string message) = 0;
  // Delivers an awaiting_input.answered `data` to the question broker's waiting asker.
  virtual bool deliver_answer(const Value& data) = 0;
  // Stops every OpenCode server session that runs on the managed credentials.
  virtual boost::asio::awaitable<void> stop_managed_opencode_sessions() = 0;
  // Takes a live runtime (key and entry id) out of the registry and closes it; whether one was.
  virtual boost::asio::awaitable<bool> stop_runtime(std::string key, std::string entry_id,
                                                    SessionCloseReason reason) = 0;
  // Stops the persistent adapter bridge; the next preparation starts a new one.
  virtual boost::asio::awaitable<void> stop_bridge() = 0;
  // Fails every active execution with runner_shutdown, tears the runtimes down, stops the bridge.
  virtual boost::asio::awaitable<void> shutdown_runners() = 0;

  // --- detached work (each starts its own task and returns at once) ---
  // Checkpoint-and-release of a CLI session.
  virtual void checkpoint_then_release(std::string cli_session_id, bool checkpoint, bool extra) = 0;
  // A native_subagent.control request.
  virtual void handle_native_control(Value data) = 0;
  // Backfill of a Claude session's worker children (native_subagent.reconcile).
  virtual void start_backfill(Value data) = 0;

  // --- the local event receiver ---
  // The execution id under which the live runtime of `execution_id` is recorded, or the given id
  // when no live runtime claims it.
  virtual boost::asio::awaitable<std::string> route_runtime_event(std::string execution_id) = 0;
  // Which native thread or tool use made the tool call described by `body` (tool_use_id,
  // codex_thread_id, ...), when the runner can tell.
  // `execution_id` as the caller reported it, `routed_execution_id` as route_runtime_event gave it.
  virtual boost::asio::awaitable<std::optional<NativeAttribution>> attribute_tool_call(
      std::string execution_id, std::string routed_execution_id, Value body) = 0;
  // Whether the execution is among the recently cancelled ones.
  virtual bool is_cancelled_execution(const std::string& execution_id) = 0;

  // --- the companion run ---
  // Starts the background tasks (execution watchdogs, idle expiry) once per runner; nothing
  // when they run already or the runner is shutting down.
  virtual void start_background() = 0;
  // Marks the runtime registry as shutting down and drains its entries.
  virtual boost::asio::awaitable<void> shutdown_registry() = 0;
  // The broker of the questions of this runner's agents.
  virtual std::shared_ptr<question_broker::QuestionBroker> question_broker() = 0;
  // The ids keying the runner's table of active executions (read under its mutex).
  virtual std::vector<std::string> active_table_execution_ids() = 0;
  // The ids of the starts in flight (start_tracking).
  virtual std::vector<std::string> tracked_execution_ids() = 0;
  // Where the router marks the execution starts it holds, from when it takes one until the start
  // has been handled; null when this runner keeps no such tables.
  virtual std::shared_ptr<StartTracking> start_tracking() { return nullptr; }

  // --- shared data ---
  virtual RuntimeRegistry& runtime_registry() = 0;
  virtual ParkedStarts& parked_starts() = 0;
  virtual ManagedEnvironment& managed_environment() = 0;
  virtual std::shared_ptr<MemoryContext> clone_memory_context() const = 0;
};

}  // namespace app_lib::companion_core::cli_runner
