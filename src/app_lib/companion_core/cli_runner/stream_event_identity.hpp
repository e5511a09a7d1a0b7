#pragma once
// One identity for an answer's text as it streams and as it completes: text deltas of Claude
// Code's `stream_event` lines grow a partial assistant event, and the partial events and the
// complete `assistant` line share one `item_id` (message id ":" block index), so the service can
// replace streamed text by the final text. Every forwarded line loses its `session_id`.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner::stream_event_identity {

using Value = nlohmann::json;

struct StreamTextState {
  bool index_known = false;
  std::uint64_t block_index = 0;
  std::string text;
  std::optional<std::string> message_id;
  bool block_is_text = false;
};

std::optional<std::string> stream_item_id(const StreamTextState& state);
// `delta.text` when a string, else the event's own `text` when a string.
std::optional<std::string> delta_text(const Value& event);
bool has_text_block(const Value& content);

// Updates the state from one line; a partial assistant event when a delta added text.
std::optional<Value> accumulate_stream_text(StreamTextState& state, const Value& line);
// The line to forward: without `session_id`, with `item_id` on a matching assistant text line.
Value stamp_assistant_identity(const StreamTextState& state, Value line);

}  // namespace app_lib::companion_core::cli_runner::stream_event_identity
