#include "peers/claude_sessions.hpp"

namespace peers::claude_sessions {

namespace {

json line(json value) { return json{{"stdout_json", std::move(value)}}; }

json script(json steps, int exit_code = 0) {
  return json{{"steps", std::move(steps)}, {"exit_code", exit_code}, {"eof_exit_code", 0}};
}

json concat(std::initializer_list<json> parts) {
  json out = json::array();
  for (const auto& part : parts)
    for (const auto& step : part) out.push_back(step);
  return out;
}

}  // namespace

json handshake_steps(const json& servers) {
  json steps = json::array();
  steps.push_back({{"wait_for_json", {{"type", "control_request"}, {"request", {{"subtype", "initialize"}}}}}});
  steps.push_back(line({{"type", "control_response"},
                        {"response", {{"subtype", "success"}, {"request_id", "{{json:/request_id}}"}, {"response", json::object()}}}}));
  if (!servers.empty()) {
    json listed = json::array();
    for (const auto& name : servers) listed.push_back({{"name", name}, {"status", "connected"}});
    steps.push_back({{"wait_for_json", {{"type", "control_request"}, {"request", {{"subtype", "mcp_status"}}}}}});
    steps.push_back(line({{"type", "control_response"},
                          {"response", {{"subtype", "success"}, {"request_id", "{{json:/request_id}}"},
                                        {"response", {{"mcpServers", listed}}}}}}));
  }
  return steps;
}

json wait_user_step() { return json::array({{{"wait_for_json", {{"type", "user"}}}}}); }

json system_init_line() {
  return {{"type", "system"},
          {"subtype", "init"},
          {"session_id", kSessionId},
          {"tools", {"Task", "SendMessage", "Skill", "Bash"}},
          {"slash_commands", {"compact", "review"}}};
}

json success_result_line(double cost) {
  return {{"type", "result"},
          {"subtype", "success"},
          {"is_error", false},
          {"result", "Hello"},
          {"session_id", kSessionId},
          {"cost_usd", cost},
          {"usage", {{"input_tokens", 1000}, {"cache_read_input_tokens", 20000}, {"output_tokens", 5}}},
          {"modelUsage", {{"claude-test", {{"contextWindow", 200000}}}}}};
}

json error_result_line(const std::string& text) {
  return {{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true},
          {"result", text},   {"session_id", kSessionId}};
}

json text_turn_steps(const std::string& message_id, const std::string& text) {
  const std::string head = text.substr(0, 3);
  const std::string tail = text.size() > 3 ? text.substr(3) : std::string();
  json steps = json::array();
  steps.push_back(line(system_init_line()));
  steps.push_back(line({{"type", "stream_event"}, {"session_id", kSessionId},
                        {"event", {{"type", "message_start"}, {"message", {{"id", message_id}}}}}}));
  steps.push_back(line({{"type", "stream_event"}, {"session_id", kSessionId},
                        {"event", {{"type", "content_block_start"}, {"index", 0},
                                   {"content_block", {{"type", "text"}, {"text", ""}}}}}}));
  steps.push_back(line({{"type", "stream_event"}, {"session_id", kSessionId},
                        {"event", {{"type", "content_block_delta"}, {"index", 0},
                                   {"delta", {{"type", "text_delta"}, {"text", head}}}}}}));
  if (!tail.empty()) {
    steps.push_back(line({{"type", "stream_event"}, {"session_id", kSessionId},
                          {"event", {{"type", "content_block_delta"}, {"index", 0},
                                     {"delta", {{"type", "text_delta"}, {"text", tail}}}}}}));
  }
  steps.push_back(line({{"type", "assistant"}, {"session_id", kSessionId},
                        {"message", {{"id", message_id}, {"model", "claude-test"},
                                     {"content", {{{"type", "text"}, {"text", text}}}},
                                     {"usage", {{"input_tokens", 1000}, {"cache_read_input_tokens", 20000}}}}}}));
  steps.push_back(line({{"type", "assistant"}, {"session_id", kSessionId},
                        {"message", {{"id", message_id + "_tool"},
                                     {"content", {{{"type", "tool_use"}, {"id", "toolu_" + message_id},
                                                   {"name", "Bash"}, {"input", {{"command", "ls"}}}}}}}}}));
  steps.push_back(line({{"type", "user"}, {"session_id", kSessionId},
                        {"message", {{"role", "user"},
                                     {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_" + message_id},
                                                   {"content", "README.md"}}}}}}}));
  steps.push_back(line(success_result_line()));
  return steps;
}

json completed_session() {
  return script(concat({handshake_steps(), wait_user_step(), text_turn_steps()}));
}

json subagent_session() {
  const json sub_assistant = [](const char* id, const char* text, bool usage) {
    json message = {{"id", id}, {"role", "assistant"}, {"model", "claude-sub"},
                    {"content", json::array({{{"type", "text"}, {"text", text}}})}};
    if (usage) message["usage"] = {{"input_tokens", 100}};
    return json{{"type", "assistant"}, {"parent_tool_use_id", "toolu_task1"}, {"session_id", kSessionId},
                {"message", message}};
  }("sub_msg_1", "Looking", true);
  json final_text = sub_assistant;
  final_text["message"]["id"] = "sub_msg_2";
  final_text["message"]["content"][0]["text"] = "Found 3 files";
  final_text["message"].erase("usage");
  json steps = json::array();
  steps.push_back(line(system_init_line()));
  steps.push_back(line({{"type", "assistant"},
                        {"session_id", kSessionId},
                        {"message", {{"id", "msg_p"},
                                     {"role", "assistant"},
                                     {"content", json::array({{{"type", "tool_use"},
                                                               {"id", "toolu_task1"},
                                                               {"name", "Task"},
                                                               {"input", {{"prompt", "Find files"},
                                                                          {"description", "Search"}}}}})}}}}));
  steps.push_back(line(sub_assistant));
  steps.push_back(line({{"type", "system"}, {"subtype", "task_started"}, {"task_id", "a1b2"},
                        {"task_type", "local_agent"}, {"tool_use_id", "toolu_task1"}, {"session_id", kSessionId}}));
  steps.push_back(line(final_text));
  steps.push_back(line({{"type", "system"}, {"subtype", "task_notification"}, {"task_id", "a1b2"},
                        {"tool_use_id", "toolu_task1"}, {"status", "completed"}}));
  steps.push_back(line({{"type", "system"}, {"subtype", "task_progress"}, {"task_id", "a1b2"},
                        {"tool_use_id", "toolu_task1"}}));
  json result = success_result_line();
  result["modelUsage"]["claude-sub"] = {{"contextWindow", 100000}};
  steps.push_back(line(result));
  return script(concat({handshake_steps(), wait_user_step(), steps}));
}

json two_turn_session() {
  return script(concat({handshake_steps(), wait_user_step(), text_turn_steps("msg_1", "Hello"), wait_user_step(),
                        text_turn_steps("msg_2", "Again")}));
}

json error_session(const std::string& text) {
  return script(concat({handshake_steps(), wait_user_step(), json::array({line(system_init_line()),
                                                                           line(error_result_line(text))})}));
}

json stale_session() {
  return script(concat({handshake_steps(), wait_user_step(),
                        json::array({line(error_result_line(std::string("No conversation found with session ID: ") +
                                                            kSessionId))})}),
                1);
}

json crash_mid_turn(int code) {
  return script(concat({handshake_steps(), wait_user_step(),
                        json::array({line(system_init_line()),
                                     line({{"type", "assistant"},
                                           {"message", {{"id", "msg_1"}, {"content", {{{"type", "text"}, {"text", "Work"}}}}}}}),
                                     {{"exit", code}}})}));
}

json silent_start() { return script(json::array({{{"hang", true}}})); }

json invalid_utf8_session() {
  // {"type":"assistant","message":{"content":[{"type":"text","text":"a\xff b"}]}}
  std::string text = R"({"type":"assistant","message":{"content":[{"type":"text","text":"a)";
  std::string hex;
  static const char* digits = "0123456789abcdef";
  auto add = [&](const std::string& s) {
    for (unsigned char c : s) {
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
  };
  add(text);
  hex += "ff";
  add(R"( b"}]}})");
  return script(concat({handshake_steps(), wait_user_step(),
                        json::array({{{"stdout_hex", hex}}, line(success_result_line())})}));
}

json overlong_line_session(std::size_t bytes) {
  return script(concat({handshake_steps(), wait_user_step(),
                        json::array({{{"stdout_fill", bytes}},
                                     line({{"type", "assistant"},
                                           {"message", {{"id", "msg_1"}, {"content", {{{"type", "text"}, {"text", "after"}}}}}}}),
                                     line(success_result_line())})}));
}

}  // namespace peers::claude_sessions
