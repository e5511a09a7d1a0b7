#pragma once
// The streamed-text state of the Claude reader's sub-agents and the names of their tool uses:
// one per session reader. Touched only by the task that owns it.
#include <map>
#include <string>

#include "app_lib/companion_core/cli_runner/native_children.hpp"

namespace app_lib::companion_core::cli_runner::stdout_reader {

struct SubagentStreamState {
  // Streamed message text, keyed by (task id, message id), in the native children's one store.
  native_children::MessageBuffer messages;
  std::map<std::string, std::string> stream_message_ids;  // task id -> message id
  std::map<std::string, std::string> tool_names;          // tool use id -> name
};

}  // namespace app_lib::companion_core::cli_runner::stdout_reader
