#pragma once
// Pure helpers of a Codex runtime's turn state: the context usage record filled from the app
// server's token usage (used tokens, window, input and output tokens of the last call), and the
// streamed agent-message text (delta reading, item ids, merging of deltas, and the collapse of a
// stuttered opening). No locks, no I/O; callers hold the record's mutex where one is shared.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner::codex_transport {

using Value = nlohmann::json;

// A JSON number without fraction or exponent in 0..2^64-1 (nlohmann keeps 1.5 and 1e3 as floats).
std::optional<std::uint64_t> unsigned_integer(const Value& value);
// The member `key` of an object, or null.
const Value& member(const Value& object, std::string_view key);
// The value at a JSON pointer, or null when a step is missing.
const Value& at_pointer(const Value& value, const char* pointer);
// The text of a JSON string, else the fallback.
std::string text_or(const Value& value, std::string fallback);

// (used tokens, window) of a Codex "tokenUsage" object.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> parse_token_usage(const Value& token_usage);
// The new record after a "thread/tokenUsage/updated" with `params`, given the current record.
Value apply_token_usage(const Value& current, const Value& params);
// The record with its used count emptied and its window kept.
void reset_context_usage(Value& record);

std::optional<std::string> agent_message_delta_text(const Value& params);
std::string notification_item_id(const Value& params, const Value& item);
std::string merge_agent_message_delta(const std::string& accumulated, const std::string& delta);
std::string collapse_repeated_prefix(const std::string& text);

}  // namespace app_lib::companion_core::cli_runner::codex_transport
