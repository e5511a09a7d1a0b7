#pragma once
// The two pure conversions of a Codex runtime's events: Codex items as the notification
// conversion writes them (type names in snake case, dynamic tool calls completed with their
// content), and the turn and item events of the runtime's event channel as the common stream
// events that every agent kind reports (assistant text, named tool uses and results, one result
// per turn). Pure functions: no state, no I/O, never fail.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner::codex_transport {

using Value = nlohmann::json;

Value normalize_codex_item(Value item);
std::vector<Value> convert_content_items(const Value& items);

std::vector<Value> convert_turn_event(const Value& event);
std::vector<Value> convert_item(const Value& item, bool streaming);
Value build_tool_use_event(const Value& item, const std::string& tool_name, const std::string& description,
                           const Value& input);
std::vector<Value> finish_item_events(std::vector<Value> events, const Value& item, bool started);
std::string codex_error_kind(const Value& event, const std::string& message);

}  // namespace app_lib::companion_core::cli_runner::codex_transport
