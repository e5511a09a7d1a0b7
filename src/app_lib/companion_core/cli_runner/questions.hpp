#pragma once
// Questions an agent puts to the user through the receiver's /questions route (its ask_user
// tool): the request is checked, scoped to the native worker that asked when there is one, and
// handed to the question broker while the waiting turn is kept alive once a second. The outcome
// ({"status": ...}) is the tool's result.
#include <expected>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"
#include "app_lib/companion_core/question_broker.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::cli_runner {
class AgentRunner;
class CliRunner;
class RuntimeRegistry;
struct NativeAttribution;
}  // namespace app_lib::companion_core::cli_runner

namespace app_lib::companion_core::cli_runner::questions {

using Value = nlohmann::json;

inline constexpr std::string_view kInvalidQuestion = "Invalid question, options, or timeout";
inline constexpr std::string_view kNoActiveTurn =
    "No active Korvel turn can wait for this answer. If you are a background worker, finish your run now and "
    "state the question as your blocker; the user will answer with a follow-up that continues your work.";

// The live runtime of the native worker that asked, and the scope that names the worker.
struct NativeTarget {
  std::string session_key;
  std::string entry_id;
  Value scope;
};

// The question record for the broker, or nothing when the request breaks a limit.
std::optional<question_broker::QuestionRequest> validate_request(const Value& request, std::string execution_id,
                                                                 std::optional<Value> native_scope);
// {"frame_id", "kind", "desktop_target", "project_start"}, each the request's value or null.
Value question_data(const Value& request);
// {"native_id", "provider"} of a native worker.
Value native_scope_json(const NativeAttribution& worker);

// Under the registry lock: with a target, its runtime (same entry id) qualifies; without, the
// first busy runtime running `execution_id`. A qualifying runtime's activity is stamped now.
boost::asio::awaitable<bool> touch_waiting_turn(RuntimeRegistry& registry, const std::string& execution_id,
                                                const std::optional<NativeTarget>& target, base::async::Clock& clock);

// Validates, checks the waiting turn, asks through the broker and waits, keeping the turn alive
// every second; "cancelled" as soon as the turn is gone.
boost::asio::awaitable<Value> ask_user(AgentRunner& runner, question_broker::QuestionBroker& broker,
                                       ws_client::sender::WsSender sender, std::string execution_id, Value request,
                                       std::optional<NativeTarget> target, base::async::Clock* clock = nullptr);

// POST /questions: (status, body). `from_browser`: the request carried an Origin header.
boost::asio::awaitable<std::pair<unsigned, Value>> handle_questions_route(
    AgentRunner* runner, const ws_client::sender::WsSender* sender, bool from_browser, const Value& body,
    base::async::Clock* clock = nullptr);

// --- questions the agents raise in their own protocols ---

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::questions";
inline constexpr std::string_view kRuntimeEnded = "Native runtime ended";
inline constexpr std::string_view kNoChildScope = "Native child question scope unavailable";
inline constexpr std::string_view kNoValidQuestions = "Native question request has no valid questions";
inline constexpr std::string_view kNotAnswered = "Question cancelled or timed out";

enum class NativeQuestionKind { ControlRequest, ChildAsk, QuestionList };

// The denial of a Claude Code control request (it is told to use ask_user).
Value deny_unsupported_control(const Value& event);
// [{"id": "0", "label": ...}, ...] of one native question's options (none when not an array).
Value native_question_options(const Value& options);
// (question id, answer) per question, in order.
using AnswerList = std::vector<std::pair<std::string, std::string>>;
// The reply to a question list: Codex JSON-RPC result or error; for OpenCode {"answers": [[..]]}
// or null (a rejection).
Value native_question_reply(const Value& event, const std::expected<AnswerList, std::string>& result);

struct NativeQuestionTask {
  std::shared_ptr<CliRunner> runner;
  std::shared_ptr<question_broker::QuestionBroker> broker;
  ws_client::sender::WsSender sender;
  std::string session_key;
  std::optional<IdentityGeneration> generation;  // none: the registration live under the key
  std::string execution_id;
  Value event;
  NativeQuestionKind kind = NativeQuestionKind::ControlRequest;
};
// Asks the user (one question at a time, a child's ask under its deadline) and answers the agent
// through the runtime's own transport. Nothing is written to an agent while the registry lock is
// held.
boost::asio::awaitable<void> answer_native_question(NativeQuestionTask task);

// The session readers' question detector: starts the task for a control request, a child's ask or
// a question list, and stops the one a withdrawal names; true when it took the event. Without a
// service link the question cannot reach the user and the task answers as cancelled.
bool detect_native_question(const Value& event, const std::shared_ptr<CliRunner>& runner, const std::string& key,
                            std::optional<IdentityGeneration> generation, const std::string& execution_id);

}  // namespace app_lib::companion_core::cli_runner::questions
