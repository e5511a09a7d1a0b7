#pragma once
// Prompt prefix tracking: remembers per agent conversation the fingerprints of the last prepared
// prompt, logs at a resume which prompt sections changed, and logs a cold prompt cache seen in the
// first main-agent assistant message after the resume. Logging only; nothing else changes.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/adapter_bridge_records.hpp"

namespace app_lib::companion_core::cli_runner::cli_prefix {

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::cli_prefix";
inline constexpr std::size_t kMaxEntries = 256;
inline constexpr std::uint64_t kColdCreatedThreshold = 20000;

struct PrefixSnapshot {
  std::string prompt;
  std::map<std::string, std::string> sections;
};

void record_prompt_prefix(const std::string& storage_key, const std::string& execution_id,
                          const adapter_bridge::PreparedExecution& prepared);
void check_cold_resume(const std::string& storage_key, const nlohmann::json& line);
std::vector<std::string> changed_sections(const std::map<std::string, std::string>& previous,
                                          const std::map<std::string, std::string>& current);

// Test view: the table sizes (by_session, pending_resumes).
std::pair<std::size_t, std::size_t> table_sizes();
void reset_for_tests();

}  // namespace app_lib::companion_core::cli_runner::cli_prefix
