#pragma once
// The failure code of a one-shot run's failure text: the first group, in order, one of whose
// phrases the text holds (ASCII letters compared in lower case). Never fails.
#include <string_view>

namespace app_lib::companion_core::one_shot_cli::output {

// "quota_exhausted", "model_unavailable", "authentication_required", "provider_access_denied",
// "invalid_runner_config", "timeout", "cancelled", "runner_unavailable" (also any text that
// begins with "spawn "), "invalid_output", otherwise "extraction_failed".
std::string_view classify_failure(std::string_view text);

}  // namespace app_lib::companion_core::one_shot_cli::output
