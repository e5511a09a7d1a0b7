#pragma once
// The "native_subagent" events that tell the service about Claude Code's own sub-agents
// (workers): the base event, the final-message event and the status event of a worker stopped
// with its parent session. One shape, whoever produces the event.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner::claude_native_history {

using Value = nlohmann::json;

struct StoppedWorkerRecord {
  std::string native_id;
  std::string parent_native_id;
  std::string parent_execution_id;
  std::optional<std::string> native_run_id;
  std::optional<std::string> tool_use_id;
  std::string provider;
  std::string run_identity_source;
  bool operator==(const StoppedWorkerRecord&) const = default;
};

Value native_subagent_event(const std::string& native_id, const std::optional<std::string>& parent_native_id,
                            const std::string& event_name, const std::optional<std::string>& model);
Value native_subagent_message_event(const std::string& native_id, const std::optional<std::string>& parent_native_id,
                                    const std::string& tool_use_id, const std::string& message_id,
                                    const std::string& text);
// (the record's parent execution id, the stopped event).
std::pair<std::string, Value> stopped_worker_event(const StoppedWorkerRecord& record);

}  // namespace app_lib::companion_core::cli_runner::claude_native_history
