#include "app_lib/companion_core/cli_runner/codex_transport/child_tools.hpp"

#include "base/json/text.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/dynamic_tools.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport::child_tools {

namespace {

void answer_failure(CodexShared& shared, const Value& request_id, const std::string& text) {
  (void)shared.writer.push(rpc_result_reply(request_id, dynamic_tool_text_result(text)));
}

std::string text_member(const Value& outcome, std::string_view key) {
  const Value& v = member(outcome, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

void ask_user_for_child(CodexShared& shared, const Value& request_id, const std::string& child_thread_id,
                        const Value& params) {
  auto call = parse_dynamic_tool_call(request_id, child_thread_id, params);
  if (!call) return answer_failure(shared, request_id, call.error());
  if (call->tool == "desktop_interact") return answer_failure(shared, request_id, std::string(kDesktopInteractRefused));
  if (call->tool == "ask_user" && (!call->ns || call->ns->empty())) {
    Value event{{"type", "__native_ask_user"},
                {"runtime", "codex"},
                {"request_id", request_id},
                {"native_id", child_thread_id},
                {"deadline_seconds", dynamic_tools::ask_user_deadline_seconds(call->arguments)},
                {"arguments", call->arguments}};
    const Value& turn = member(params, "turnId");
    if (turn.is_string() && !turn.get_ref<const std::string&>().empty() && turn.get_ref<const std::string&>().size() <= 255)
      event["native_run_id"] = turn;
    shared.emit(std::move(event));
    return;
  }
  call->thread_id = shared.thread_id;
  call->worker_thread_id = child_thread_id;
  if (auto failure = queue_tool_call(shared, std::move(*call))) answer_failure(shared, request_id, *failure);
}

Value failed_ask_user_result(const std::string& text) { return dynamic_tool_text_result(text); }

Value format_ask_user_result(const Value& request_id, const Value& outcome) {
  const Value& status = member(outcome, "status");
  Value result;
  if (status == "timeout" || status == "cancelled") {
    result = Value{{"contentItems", Value::array({Value{{"type", "inputText"},
                                                        {"text", base::json::dump(Value{{"status", status}})}}})},
                   {"success", true}};
  } else if (status == "answered") {
    const Value answer{{"status", "answered"},
                       {"answer", text_member(outcome, "answer")},
                       {"selected_option", text_member(outcome, "selected_option")}};
    result = Value{{"contentItems", Value::array({Value{{"type", "inputText"}, {"text", base::json::dump(answer)}}})},
                   {"success", true}};
  } else {
    const Value& error = member(outcome, "error");
    result = failed_ask_user_result(error.is_string() ? error.get<std::string>() : std::string("the question failed"));
  }
  return rpc_result_reply(request_id, std::move(result));
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport::child_tools
