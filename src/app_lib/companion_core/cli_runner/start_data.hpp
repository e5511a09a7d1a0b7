#pragma once
// Readers of the execution start data (the `data` object of an `execution.start` frame): the
// working-folder check, the runtime configuration signature that decides whether two starts may
// share one live runtime, the emptiness test of prompt content, and auto-compaction bookkeeping
// in runtime metadata. Plain functions on JSON values; none logs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner {

using Value = nlohmann::json;

// `cwd` then `working_directory`: a non-empty text that is not a plain absolute local path
// refuses the start ("Korvel only works in folders on this computer, not {}."), data unchanged;
// otherwise `directories` keeps only its plain absolute path texts.
std::optional<std::string> check_local_directories(Value& data);

// A text that is empty, or an array whose elements are all text blocks without text.
bool is_empty_content(const Value& content);

// The twenty keys that shape a runtime, `cli_login_id` always set (null when absent or empty),
// `runtime_source` dropped for "opencode_cli".
Value runtime_config_signature(const Value& value);
// The requested signature's keys (ascending) whose value differs from the current one.
std::vector<std::string> differing_config_keys(const Value& current, const Value& requested);
bool json_values_match(const Value& current, const Value& requested);
// True when every differing key is `runtime_session_id` or `conversation_id` that only the
// request has.
bool config_matches_allowing_new_session(const Value& current, const Value& requested);

// Auto-compaction: whether a compaction is due after a turn of `tokens` in a `window`.
bool update_auto_compaction_state(Value& metadata, std::uint64_t tokens, std::uint64_t window);
// Keeps the larger `compaction_count` of the two in `next` (when not 0).
void carry_compaction_count(const Value& previous, Value& next);

}  // namespace app_lib::companion_core::cli_runner
