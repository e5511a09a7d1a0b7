#pragma once
// The user's OpenCode model list: `opencode models --pure --verbose`, one model id a line, each
// optionally followed by a JSON block describing it. The child does not see the OpenRouter
// variables the managed environment lists.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/process/process.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::runtime_models::opencode {

inline constexpr std::string_view kTarget = "app_lib::companion_core::runtime_models::opencode";
inline constexpr std::chrono::seconds kModelsLimit{8};
inline constexpr std::size_t kMaxOutputBytes = 16 * 1024 * 1024;

// Removes KORVEL_MANAGED_ENV_KEYS, and those of OPENROUTER_API_KEY, OPENROUTER_API_BASE and
// KORVEL_OPENCODE_OPENROUTER_MODEL that `managed_keys` (a JSON array of strings) names.
void remove_managed_env(base::process::Command& command, const std::optional<std::string>& managed_keys);

std::vector<nlohmann::json> parse_models(std::string_view output);

boost::asio::awaitable<std::vector<nlohmann::json>> load_models(std::string executable, base::async::Clock& clock);

}  // namespace app_lib::companion_core::runtime_models::opencode
