#pragma once
// Shared helpers for native sub-agent events: the common contract fields every native sub-agent
// event carries, the table that keeps the execution first attributed to each native id, and the
// streamed-text store that turns a sub-agent's text deltas into paced partial messages.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/subagent_stream_state.hpp"

namespace app_lib::companion_core::cli_runner::native_children {

using Value = nlohmann::json;

// Sets `native_event_contract`, `native_capabilities`, `occupancy` and, when given with 1 to 255
// bytes, `native_run_id` (with `run_identity_source`, and `run_started` when started) and `model`
// (with `model_source` "observed").
void native_event_contract_json(Value& event, const std::optional<std::string>& native_run_id,
                                const std::string& run_identity_source, bool run_started,
                                const std::optional<std::string>& model);

// The identity first recorded for `native_id`, recording `candidate` when the id is new; an empty
// id, or an unknown id with an empty candidate, gives the candidate back unrecorded.
std::string first_identity_for_native_id(std::map<std::string, std::string>& table, const std::string& native_id,
                                         const std::string& candidate);

using StreamTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMaxStreamMessages = 200;
inline constexpr std::size_t kMaxStreamBlocks = 200;
inline constexpr std::size_t kMaxStreamChars = 128000;

// Adds text to block `block_key` of message (child, message): appended when `continues`, else
// replacing the block. Returns the message's whole text when a partial message is due (never
// returned before, or last returned at least the emit interval before `now`).
std::optional<std::string> append_stream_text(stdout_reader::SubagentStreamState& state, const std::string& child_id,
                                              const std::string& message_id, const std::string& block_key,
                                              const std::string& text, bool continues, StreamTime now);
// The child's messages holding text not yet returned, as partial assistant messages, in the
// order first seen; each is then marked sent at `now`.
std::vector<Value> flush_stream_messages(stdout_reader::SubagentStreamState& state, const std::string& child_id,
                                         StreamTime now);
void forget_stream_message(stdout_reader::SubagentStreamState& state, const std::string& child_id,
                           const std::string& message_id);

}  // namespace app_lib::companion_core::cli_runner::native_children
