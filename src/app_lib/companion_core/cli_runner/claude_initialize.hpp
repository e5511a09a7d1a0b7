#pragma once
// The start-up handshake with a freshly started Claude Code child: one `initialize` control
// request, then, when the run has MCP servers configured, `mcp_status` polls every 100 ms until
// each expected server reports itself connected. Lines the child prints meanwhile are kept, byte
// for byte, for the stream reader. Also the control request line this transport writes.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::cli_runner {
class ClaudeLineReader;
namespace prompt_delivery {
class ClaudeStdin;
}
}  // namespace app_lib::companion_core::cli_runner

namespace app_lib::companion_core::cli_runner::claude_initialize {

using Value = nlohmann::json;

inline constexpr std::size_t kCollectedOutputLimit = 1024 * 1024;
inline constexpr std::chrono::seconds kInitializeBudget{45};
inline constexpr std::chrono::milliseconds kMcpPollInterval{100};

inline constexpr std::string_view kWriteFailed = "Claude initialization write failed";
inline constexpr std::string_view kFlushFailed = "Claude initialization flush failed";
inline constexpr std::string_view kReadFailed = "Claude initialization read failed";
inline constexpr std::string_view kExitedBefore = "Claude exited before initialization";
inline constexpr std::string_view kRejected = "Claude initialization was rejected";
inline constexpr std::string_view kOutputLimit = "Claude initialization output exceeded its limit";
inline constexpr std::string_view kReadinessInvalid = "Claude MCP readiness response invalid";
inline constexpr std::string_view kServerUnavailable = "Claude startup MCP server unavailable";
inline constexpr std::string_view kTimedOut = "Claude initialization timed out";
inline constexpr std::string_view kPipesUnavailable = "Claude initialization pipes unavailable";

// {"request":{"subtype":..[,"task_id":..]},"request_id":..,"type":"control_request"} and a LF.
std::string control_request_line(std::string_view subtype, std::string_view request_id,
                                 const std::optional<std::string>& task_id = std::nullopt);

// One request and its response payload; lines that are not the response go to `collected`.
boost::asio::awaitable<std::expected<Value, std::string>> control_exchange(ClaudeLineReader& output,
                                                                          prompt_delivery::ClaudeStdin& input,
                                                                          std::string_view subtype,
                                                                          std::string& collected);

// Ready (true), not yet ready (false), or the error text.
std::expected<bool, std::string> check_mcp_readiness(const Value& payload, const std::vector<std::string>& expected);

// The collected output, or the error text. Polls wait on `clock`.
boost::asio::awaitable<std::expected<std::string, std::string>> initialize_claude(
    ClaudeLineReader& output, prompt_delivery::ClaudeStdin& input, std::vector<std::string> expected_servers,
    base::async::Clock& clock);

// The handshake bounded by `budget`: "Claude initialization timed out" when it runs out first (the
// handshake is dropped where it stands).
boost::asio::awaitable<std::expected<std::string, std::string>> initialize_with_deadline(
    base::async::Clock& clock, std::chrono::nanoseconds budget, ClaudeLineReader& output,
    prompt_delivery::ClaudeStdin& input, std::vector<std::string> expected_servers);

}  // namespace app_lib::companion_core::cli_runner::claude_initialize

namespace app_lib::companion_core::cli_runner::claude_init_tools {

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::claude_init_tools";

// For a main-agent init line with a `tools` array: the first name of each built-in group that is
// missing ([Task|Agent], [SendMessage], [Skill], [Bash]); nothing for any other line.
std::optional<std::vector<std::string>> missing_builtin_tools(const nlohmann::json& line);
void warn_missing_builtin_tools(const std::string& execution_id, const nlohmann::json& line);

}  // namespace app_lib::companion_core::cli_runner::claude_init_tools
