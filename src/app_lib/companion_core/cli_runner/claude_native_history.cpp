#include "app_lib/companion_core/cli_runner/claude_native_history.hpp"

#include "app_lib/companion_core/cli_runner/native_children.hpp"

namespace app_lib::companion_core::cli_runner::claude_native_history {

Value native_subagent_event(const std::string& native_id, const std::optional<std::string>& parent_native_id,
                            const std::string& event_name, const std::optional<std::string>& model) {
  Value event = Value::object();
  event["type"] = "native_subagent";
  event["event"] = event_name;
  event["provider"] = "claude";
  event["native_id"] = native_id;
  event["parent_native_id"] = parent_native_id ? Value(*parent_native_id) : Value(nullptr);
  native_children::native_event_contract_json(event, std::nullopt, "", false, model);
  return event;
}

Value native_subagent_message_event(const std::string& native_id, const std::optional<std::string>& parent_native_id,
                                    const std::string& tool_use_id, const std::string& message_id,
                                    const std::string& text) {
  Value event = native_subagent_event(native_id, parent_native_id, "message", std::nullopt);
  event["message"] = Value{{"id", message_id}, {"role", "assistant"}, {"text", text}, {"final", true}};
  event["tool_use_id"] = tool_use_id;
  return event;
}

std::pair<std::string, Value> stopped_worker_event(const StoppedWorkerRecord& record) {
  Value event = Value::object();
  event["type"] = "native_subagent";
  event["event"] = "status";
  event["provider"] = record.provider;
  event["native_id"] = record.native_id;
  event["parent_native_id"] = record.parent_native_id;
  event["status"] = "stopped";
  event["interruption"] = "parent_session_ended";
  if (record.tool_use_id) event["tool_use_id"] = *record.tool_use_id;
  native_children::native_event_contract_json(event, record.native_run_id, record.run_identity_source, false,
                                              std::nullopt);
  return {record.parent_execution_id, std::move(event)};
}

}  // namespace app_lib::companion_core::cli_runner::claude_native_history
