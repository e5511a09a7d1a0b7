#pragma once
// How the runner reduces an agent's failed turn to an error text and an error kind the service
// can act on, shared by every transport's session reader, and the tracker of whether a turn has
// shown any sign of work yet.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner {

using Value = nlohmann::json;

// "context_window_exceeded", "auth_required", "rate_limit", "resource_exhausted",
// "payment_required", "model_invalid", "plan_tier" or "unknown", by the first known phrase found
// in the lower-cased text.
std::string_view classify_cli_error(std::string_view text);

// True when `phrase` occurs in `text` followed by the end or by a character that is not a
// decimal digit.
bool contains_status_phrase(std::string_view text, std::string_view phrase);

// The error text of an agent's result event (`error`, `errors`, `result`, `message.content`,
// then "Claude API error {status}: {subtype}", else "Unknown error").
std::string extract_result_error(const Value& event);

struct ProgressTracker {
  std::string execution_id;
  bool saw_progress = false;
};
// Whether the event counts as progress of the execution's turn (and records it).
bool is_progress_event(ProgressTracker& tracker, const std::string& execution_id, const Value& event);

}  // namespace app_lib::companion_core::cli_runner
