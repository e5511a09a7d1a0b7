#pragma once
// The streamed-text store of sub-agents and the names of their tool uses: one per session reader
// (Claude stream reader, Codex native children). Touched only by the task that owns it.
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace app_lib::companion_core::cli_runner::stdout_reader {

using StreamKey = std::pair<std::string, std::string>;  // (task id, message id)

struct SubagentStreamState {
  std::deque<StreamKey> order;  // messages in the order first seen
  std::chrono::nanoseconds emit_interval = std::chrono::milliseconds(100);
  std::map<StreamKey, std::chrono::steady_clock::time_point> last_emit;
  std::map<StreamKey, bool> unsent;  // text held back by the pacing
  std::map<StreamKey, std::vector<std::pair<std::string, std::string>>> blocks;  // (block key, text)
  std::map<std::string, std::string> stream_message_ids;                          // task id -> message id
  std::map<std::string, std::string> tool_names;                                  // tool use id -> name
};

}  // namespace app_lib::companion_core::cli_runner::stdout_reader
