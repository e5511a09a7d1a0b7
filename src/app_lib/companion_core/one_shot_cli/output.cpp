#include "app_lib/companion_core/one_shot_cli/output.hpp"

#include <array>
#include <vector>
#include <string>

namespace app_lib::companion_core::one_shot_cli::output {

namespace {

struct FailureGroup {
  std::string_view code;
  std::vector<std::string_view> phrases;
};

// Checked in this order; the first group with a phrase in the text decides.
const std::array<FailureGroup, 9> kFailureGroups{{
    {"quota_exhausted",
     {"quota_exhausted", "spend limit", "usage limit", "quota exceeded", "insufficient_quota", "rate limit",
      "rate_limit"}},
    {"model_unavailable",
     {"model_unavailable", "model is not supported", "model not found", "unknown model", "model_not_found"}},
    {"authentication_required",
     {"authentication_required", "unauthorized", "authentication", "not logged in", "invalid api key",
      "login required"}},
    {"provider_access_denied",
     {"provider_access_denied", "free tier can only be used", "access denied", "permission denied", "forbidden"}},
    {"invalid_runner_config",
     {"invalid_runner_config", "unexpected argument", "unknown option", "invalid configuration",
      "error parsing config", "configure capture"}},
    {"timeout", {"timeout", "deadline", "timed out"}},
    {"cancelled", {"cancelled"}},
    {"runner_unavailable", {"runner_unavailable", "not found", "no claude", "no usable memory model"}},
    {"invalid_output", {"invalid_output", "json", "candidate", "output", "no final message"}},
}};

}  // namespace

std::string_view classify_failure(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& group : kFailureGroups) {
    for (std::string_view phrase : group.phrases)
      if (lower.find(phrase) != std::string::npos) return group.code;
    if (group.code == "runner_unavailable" && lower.starts_with("spawn ")) return group.code;
  }
  return "extraction_failed";
}

}  // namespace app_lib::companion_core::one_shot_cli::output
