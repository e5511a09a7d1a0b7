#pragma once
// The frames the agent runner sends about executions and runtimes, each a JSON object
// {"type", "data"} whose keys serialise in ascending order, and the records kept beside them:
// terminal frames (completed, failed), start frames (accepted, prompt delivered, status, queued),
// the warm-up receipt, the keepalive, the Claude user-turn line, and the latency trace.
// Builders are pure: they never log, send or fail.
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner {

inline constexpr std::string_view kRunnerTarget = "app_lib::companion_core::cli_runner";
// The failure text of an execution whose exact identity could not be bound.
inline constexpr std::string_view kIdentityUnavailable = "Exact execution identity unavailable";

namespace lifecycle {

// {"type": "execution.completed", "data": {cli_session_id, cost_usd (null unless finite),
// execution_id, usage}}.
Value build_execution_completed_frame(std::string execution_id, std::string cli_session_id, Value usage,
                                      double cost_usd);
// {"type": "execution.failed", "data": {error, error_kind, execution_id}}.
Value build_execution_failed_frame(std::string execution_id, std::string error, std::string error_kind);
// execution.queued {execution_id} when a queued turn carries the id, else execution.status
// {agent_key, execution_id, status: "running"}.
Value build_status_frame(const std::string& execution_id, const std::string& agent_key,
                         const std::deque<QueuedTurn>& queue);

// Collects a turn's answer text in place of forwarding its events, while armed (the summary
// turn of an exact close). The mutex is held for one event, never across a wait.
struct TurnCapture {
  std::mutex mutex;
  std::optional<std::size_t> limit;  // most characters kept; none: unbounded
  std::string text;
  bool armed = false;
  bool finished = false;
  bool is_error = false;
  bool overflowed = false;
};
// Whether the capture took the event (it takes every event while armed); a `result` ends it.
bool capture_turn_event(TurnCapture& capture, const Value& event);
// The event's text (assistant text blocks, a `text` part, a `result`) appended line by line;
// streamed partial events add nothing.
void collect_turn_text(std::string& buffer, const Value& event);
// The piece trimmed, after a line feed when the buffer is not empty; an empty piece adds nothing.
void append_trimmed_line(std::string& buffer, std::string_view piece);

}  // namespace lifecycle

// A session reader's memory of the execution it ended last. The runtime's after-turn step lets
// the terminal claim go once the runtime is idle, so a second result of that execution (one turn
// can yield two) would otherwise send a second terminal frame.
class LastEndedExecution {
 public:
  // True the first time the execution ends here; false for a repeat of the last one ended.
  bool first_end(const std::string& execution_id) {
    if (execution_id == last_) return false;
    last_ = execution_id;
    return true;
  }

 private:
  std::string last_;
};


// execution.accepted from start data (or runtime metadata): agent_key, cli_session_id (the given
// one, else the data's text, else empty), execution_id, project_id, and resume_fallback true
// only when the data's `_korvel_resume_fallback` is true.
Value build_accepted_frame(const Value& data, const std::string& execution_id,
                           const std::optional<std::string>& session_id);
// execution.prompt_delivered.
Value build_prompt_delivered_frame(const Value& data, const std::string& execution_id, const std::string& session_id);
// execution.status {agent_key, execution_id, status: "running"}.
Value build_running_status_frame(const std::string& execution_id, const std::string& agent_key);

// The prompt-delivered frame of each execution, at most 2048 (oldest out first).
class PromptDeliveryStore {
 public:
  static constexpr std::size_t kMaxFrames = 2048;
  // The stored frame for the id, else a new one recorded and returned.
  Value record(const Value& data, const std::string& execution_id, const std::string& session_id);
  std::optional<Value> find(const std::string& execution_id);
  // Drops the id's frame (its prompt went into a conversation the agent no longer has).
  void forget(const std::string& execution_id);

 private:
  std::mutex mutex_;
  std::map<std::string, Value> frames_;
  std::deque<std::string> order_;
};

namespace prewarm_receipt {
// runtime.prewarmed: ten keys copied from the warm-up start's data (null when absent), the warm
// runtime's cli_session_id, and runtime_ready (true only for the boolean true).
Value build_prewarmed_frame(const Value& data, const std::string& cli_session_id);
}  // namespace prewarm_receipt

// One Claude stream-json user turn: {"message":{"content":..,"role":"user"},"type":"user"} and a
// line feed, non-ASCII written as UTF-8.
std::string build_user_line(const Value& content);

// Whether the latency trace is on (KORVEL_SESSION_LATENCY_TRACE, else KORVEL_EXECUTION_TRACE:
// "1", "true", "yes" or "on", any case), read on every call.
bool session_latency_enabled();
// The value with everything under a secret-looking key ("api_key", "authorization", "message",
// "password", "prompt", "secret", "token", any case) replaced by "[redacted]" (null and "" kept).
Value redact_trace_value(std::string_view key, const Value& value);
// The trace record {event, ts, fields...}; logged at info as "session_latency {json}" when on.
Value session_latency_record(std::string_view event, const Value& fields, double ts);
void trace_session_latency(std::string_view event, Value fields);

}  // namespace app_lib::companion_core::cli_runner
