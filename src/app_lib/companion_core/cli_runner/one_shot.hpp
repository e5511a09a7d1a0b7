#pragma once
// One-shot task refinement: one short print-mode run of Claude Code turns a user's raw task text
// into a title and a description, answered as `task.refined`. The run gets no tools and keeps
// the agent's normal permission checks (it is never told to bypass them); the prompt is one
// argument of its own.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::cli_runner::one_shot {

using Value = nlohmann::json;

inline constexpr std::string_view kOneShotTarget = "app_lib::companion_core::cli_runner::one_shot";
inline constexpr std::chrono::seconds kRefineLimit{25};
inline constexpr std::size_t kTitleLimit = 80;
inline constexpr std::size_t kTitleCut = 77;

struct RefineJob {
  std::string program;     // the claude program found on the search path
  std::string prompt;
  std::string search_path;  // PATH of the run
  std::string request_id;
  std::function<boost::asio::awaitable<void>(Value frame)> send;
  base::async::Clock* clock = nullptr;  // null: the real clock
  std::chrono::nanoseconds limit = kRefineLimit;
};

// The argument vector of the run: program, "--print", the prompt, text output, one turn, no
// tools, no MCP servers but the run's own (none).
std::vector<std::string> refine_argv(const std::string& program, const std::string& prompt);

// Runs the refinement and sends exactly one `task.refined`; failures are logged as
// "task.refine failed: {}" and answered with ok false.
boost::asio::awaitable<void> refine_task_one_shot(RefineJob job);

// The whole text when it is a JSON object; else the span from the first "{" to the brace that
// closes it (quotes not considered) when that parses as an object; else nothing.
std::optional<Value> extract_json_object(std::string_view text);

// The title trimmed; above 80 bytes cut at the last space within the first 77 bytes (or at 77,
// not inside a character) and "..." appended.
std::string shorten_title(std::string_view title);

}  // namespace app_lib::companion_core::cli_runner::one_shot
