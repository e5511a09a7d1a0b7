#include "app_lib/companion_core/cli_runner/codex_transport/event_conversion.hpp"

#include <limits>
#include <map>
#include <string_view>

#include "base/json/text.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/agent_errors.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport {

namespace {

bool non_blank(const Value& v) {
  return v.is_string() && !base::text::trim_white_space(v.get_ref<const std::string&>()).empty();
}

std::string replace_underscores(std::string s) {
  for (char& c : s)
    if (c == '_') c = ' ';
  return s;
}

std::string item_id(const Value& item) { return text_or(member(item, "id"), ""); }

Value text_content(std::string text) { return Value::array({Value{{"type", "text"}, {"text", std::move(text)}}}); }

Value tool_result(std::string id, Value content, bool is_error) {
  return Value{{"type", "tool_result"}, {"tool_use_id", std::move(id)}, {"content", std::move(content)},
               {"is_error", is_error}};
}

Value tool_use(std::string id, std::string name, Value input) {
  return Value{{"type", "assistant"},
               {"message",
                {{"content", Value::array({Value{{"type", "tool_use"}, {"id", std::move(id)},
                                                 {"name", std::move(name)}, {"input", std::move(input)}}})}}}};
}

Value error_result(const std::string& message, const std::string& kind) {
  return Value{{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true}, {"result", message},
               {"error", message}, {"error_kind", kind}};
}

bool is_failed_status(const Value& item) {
  const Value& status = member(item, "status");
  return status == "error" || status == "failed" || member(item, "success") == Value(false);
}

// A completed command's exit code decides its error flag: an integer in the signed 64-bit range.
bool exit_code_is_error(const Value& item) {
  const Value& code = item.contains("exit_code") ? item["exit_code"] : member(item, "exitCode");
  if (code.is_number_unsigned()) {
    return code.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
           code.get<std::uint64_t>() != 0;
  }
  if (code.is_number_integer()) return code.get<std::int64_t>() != 0;
  return false;
}

std::vector<Value> convert_command(const Value& item) {
  const std::string id = item_id(item);
  Value input{{"command", text_or(member(item, "command"), "")}};
  for (const char* key : {"description", "title", "summary"})
    if (non_blank(member(item, key))) input[key] = item[key];
  std::vector<Value> out{tool_use(id, "Bash", std::move(input))};
  const Value& status = member(item, "status");
  if (status == "completed" || status == "failed" || status == "error") {
    const bool error = status != "completed" || exit_code_is_error(item);
    // The app server names the output "aggregatedOutput" (as it does "exitCode").
    const Value& output = item.contains("aggregated_output") ? item["aggregated_output"] : member(item, "aggregatedOutput");
    out.push_back(tool_result(id, text_content(text_or(output, "")), error));
  }
  return out;
}

std::vector<Value> convert_mcp(const Value& item) {
  const std::string id = item_id(item);
  const std::string tool = text_or(member(item, "tool"), "");
  const std::string server = text_or(member(item, "server"), "");
  const std::string name = server.empty() ? tool : server + "__" + tool;
  Value input = item.is_object() && item.contains("arguments") ? item["arguments"] : Value::object();
  std::vector<Value> out{tool_use(id, name, std::move(input))};
  const Value& error = member(item, "error");
  const Value& result = member(item, "result");
  if (!error.is_null()) {
    out.push_back(tool_result(id, text_content(base::json::dump(error)), true));
  } else if (!result.is_null()) {
    std::string text;
    if (member(result, "text").is_string()) {
      text = result["text"].get<std::string>();
    } else {
      if (member(result, "content").is_array()) {
        bool first = true;
        for (const auto& el : result["content"]) {
          if (!member(el, "text").is_string()) continue;
          if (!first) text.push_back('\n');
          text += el["text"].get<std::string>();
          first = false;
        }
      }
      if (text.empty()) text = base::json::dump(result);
    }
    out.push_back(tool_result(id, text_content(std::move(text)), is_failed_status(item)));
  }
  return out;
}

std::vector<Value> convert_web_search(const Value& item) {
  Value action = item.contains("action") ? item["action"] : Value::object();
  std::string query = text_or(member(item, "query"), text_or(member(action, "query"), ""));
  std::string description =
      !query.empty() ? query : replace_underscores(text_or(member(action, "type"), "search"));
  Value input{{"query", query}, {"action", std::move(action)}};
  return {build_tool_use_event(item, "WebSearch", description, input)};
}

std::vector<Value> convert_plan(const Value& item, bool plan) {
  Value items = item.contains("items") ? item["items"] : Value::array();
  std::string description;
  if (plan) {
    description = text_or(member(item, "text"), "");
  } else if (items.is_array()) {
    for (const auto& el : items) {
      if (!non_blank(member(el, "text"))) continue;
      if (!description.empty()) description += ", ";
      description += el["text"].get<std::string>();
    }
  }
  return {build_tool_use_event(item, "UpdatePlan", description, Value{{"items", std::move(items)}})};
}

Value members_but_type_and_id(const Value& item) {
  Value input = Value::object();
  for (auto it = item.begin(); it != item.end(); ++it)
    if (it.key() != "type" && it.key() != "id") input[it.key()] = it.value();
  return input;
}

std::string subagent_name(const Value& item) {
  for (const char* key : {"agent_path", "agentPath"})
    if (item.contains(key)) return text_or(item[key], "Agent");
  return "Agent";
}

bool first_block_is(const Value& event, std::string_view type) {
  return at_pointer(event, "/message/content/0/type") == type;
}

}  // namespace

Value normalize_codex_item(Value item) {
  if (!item.is_object()) return item;
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"agentMessage", "agent_message"},     {"userMessage", "user_message"},
      {"commandExecution", "command_execution"}, {"fileChange", "file_change"},
      {"mcpToolCall", "mcp_tool_call"},       {"dynamicToolCall", "mcp_tool_call"},
      {"webSearch", "web_search"},            {"collabAgentToolCall", "collab_tool_call"},
      {"subAgentActivity", "subagent_activity"}, {"reasoning", "reasoning"},
      {"plan", "plan"}};
  const std::string original = member(item, "type").is_string() ? item["type"].get<std::string>() : "";
  auto it = kNames.find(original);
  item["type"] = it == kNames.end() ? original : it->second;
  if (original == "dynamicToolCall" && member(item, "contentItems").is_array())
    item["result"] = Value{{"content", convert_content_items(item["contentItems"])}};
  return item;
}

std::vector<Value> convert_content_items(const Value& items) {
  std::vector<Value> out;
  if (!items.is_array()) return out;
  for (const auto& el : items) {
    if (member(el, "type") == "inputText") out.push_back(Value{{"type", "text"}, {"text", text_or(el["text"], "")}});
    else out.push_back(el);
  }
  return out;
}

std::string codex_error_kind(const Value& event, const std::string& message) {
  const Value::json_pointer p("/error/codexErrorInfo");
  if (event.is_object() && event.contains(p)) {
    const std::string_view kind = classify_cli_error(base::json::dump(event[p]));
    if (kind != "unknown") return std::string(kind);
  }
  return std::string(classify_cli_error(message));
}

Value build_tool_use_event(const Value& item, const std::string& tool_name, const std::string& description,
                           const Value& input) {
  Value in = input.is_object() ? input : Value::object();
  in["description"] = description;
  return tool_use(item_id(item), tool_name, std::move(in));
}

std::vector<Value> convert_item(const Value& item, bool streaming) {
  if (!item.is_object() || !member(item, "type").is_string()) return {};
  const std::string type = item["type"].get<std::string>();
  if (type == "agent_message") {
    const Value& text = member(item, "text");
    if (!text.is_string() || text.get_ref<const std::string&>().empty()) return {};
    Value event{{"type", "assistant"}, {"_streaming", streaming}, {"message", {{"content", text_content(text)}}}};
    if (member(item, "id").is_string() && !item["id"].get_ref<const std::string&>().empty())
      event["item_id"] = item["id"];
    if (member(item, "phase") == "final_answer" || member(item, "phase") == "commentary")
      event["phase"] = item["phase"];
    return {std::move(event)};
  }
  if (type == "command_execution") return convert_command(item);
  if (type == "mcp_tool_call") return convert_mcp(item);
  if (type == "file_change") {
    std::string description;
    if (member(item, "changes").is_array()) {
      bool first = true;
      for (const auto& change : item["changes"]) {
        if (!first) description += ", ";
        description += text_or(member(change, "kind"), "change") + " " + text_or(member(change, "path"), "?");
        first = false;
      }
    }
    return {tool_use(item_id(item), "Edit", Value{{"description", description}})};
  }
  if (type == "web_search") return convert_web_search(item);
  if (type == "todo_list" || type == "plan") return convert_plan(item, type == "plan");
  if (type == "collab_tool_call") {
    const std::string description = replace_underscores(text_or(member(item, "tool"), "agent")) + ": " +
                                    text_or(member(item, "status"), "completed");
    return {build_tool_use_event(item, "Collaboration", description, members_but_type_and_id(item))};
  }
  if (type == "subagent_activity") {
    const std::string description = subagent_name(item) + ": " + text_or(member(item, "kind"), "updated");
    return {build_tool_use_event(item, "Subagent", description, members_but_type_and_id(item))};
  }
  return {};
}

std::vector<Value> finish_item_events(std::vector<Value> events, const Value& item, bool started) {
  if (started) {
    std::vector<Value> out;
    for (auto& e : events)
      if (first_block_is(e, "tool_use")) out.push_back(std::move(e));
    return out;
  }
  std::optional<std::string> id;
  bool has_result = false;
  bool looked = false;
  for (auto& e : events) {
    if (first_block_is(e, "tool_use")) {
      if (!looked) {
        const Value& v = at_pointer(e, "/message/content/0/id");
        if (v.is_string() && !v.get_ref<const std::string&>().empty()) id = v.get<std::string>();
        looked = true;
      }
      e["_tool_completed"] = true;
    }
    if (member(e, "type") == "tool_result") has_result = true;
  }
  if (id && !has_result) events.push_back(tool_result(*id, Value::array(), is_failed_status(item)));
  return events;
}

std::vector<Value> convert_turn_event(const Value& event) {
  const Value& type = member(event, "type");
  if (!type.is_string()) return {};
  const std::string& t = type.get_ref<const std::string&>();
  if (t == "error") {
    const std::string message = text_or(member(event, "message"), "Codex error");
    return {error_result(message, codex_error_kind(event, message))};
  }
  if (t == "turn.failed") {
    const std::string message = text_or(at_pointer(event, "/error/message"), "Codex turn failed");
    return {error_result(message, codex_error_kind(event, message))};
  }
  if (t == "turn.completed") {
    return {Value{{"type", "result"},
                  {"subtype", "success"},
                  {"session_id", text_or(member(event, "thread_id"), "")},
                  {"usage", event.contains("usage") ? event["usage"] : Value::object()}}};
  }
  if (t == "item.started" || t == "item.completed") {
    const Value item = event.contains("item") ? event["item"] : Value::object();
    const bool streaming = member(event, "_streaming") == Value(true);
    return finish_item_events(convert_item(item, streaming), item, t == "item.started");
  }
  return {};
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport
