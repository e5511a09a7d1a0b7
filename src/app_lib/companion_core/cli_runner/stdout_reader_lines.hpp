#pragma once
// Pure steps of the Claude stream reader on single output lines: classification (error kind of a
// failed turn, a refused tool call, visible text, a replayed user line), turn bookkeeping in the
// runtime metadata (task notifications, compaction capability, idle compaction outcome,
// unsolicited output) and context usage accounting of the main agent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner::stdout_reader {

using Value = nlohmann::json;

// --- classification

std::string result_error_kind(const Value& line, std::string_view error_text);
std::optional<std::string> tool_rejection_warning(const Value& line);
bool has_visible_text(const Value& content);
std::optional<std::string> replayed_user_uuid(const Value& line);

// --- turn bookkeeping

// `message.content` as a text: the string itself, or the string `text` of every element joined
// with LF.
std::string message_text(const Value& line);
void note_compact_capability(Value& metadata, const Value& line);

struct CompactionPending {};
struct CompactionCompleted {};
struct CompactionFailed {
  std::string text;
};
using IdleCompactionOutcome = std::variant<CompactionPending, CompactionCompleted, CompactionFailed>;
inline constexpr std::string_view kIdleCompactionFailed = "Claude idle compaction failed";
inline constexpr std::string_view kNoCompactionBoundary = "Claude returned without a native compaction boundary";
IdleCompactionOutcome idle_compaction_outcome(Value& metadata, const Value& line);

void track_turn_notifications(Value& metadata, const Value& line);

struct UnsolicitedInputs {
  bool idle_unclaimed_not_prewarm = false;  // idle, no close claimed, not a warm-up
  bool execution_claimed = false;           // its terminal frame went out
  bool notifications_pending = false;       // `_native_turn_notifications` > 0
  bool control_turn = false;                // `_native_control_turn` is true
};
bool is_unsolicited_output(const Value& line, const UnsolicitedInputs& inputs);

// --- context usage

struct ContextUsageTracker {
  std::string execution_id;
  std::optional<std::uint64_t> used_tokens;
  std::optional<std::string> model;
};
// True for the main agent's `compact_boundary`.
bool observe_context_usage(ContextUsageTracker& tracker, const std::string& execution_id, const Value& line);
Value normalize_usage(const Value* usage);
std::optional<std::string> result_model(const std::optional<std::string>& tracker_model, const Value& result);
void add_context_usage(const ContextUsageTracker& tracker, const Value& result, Value& usage);

// A member that is a non-negative integer.
std::optional<std::uint64_t> non_negative(const Value& object, std::string_view key);

}  // namespace app_lib::companion_core::cli_runner::stdout_reader
