#include "app_lib/companion_core/cli_runner/native_permissions.hpp"

#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/rpc.hpp"

namespace app_lib::companion_core::cli_runner::native_permissions {

namespace {

struct ApprovalRow {
  std::string_view method;
  std::string_view label;
  const char* result_json;
};
constexpr ApprovalRow kApprovals[] = {
    {"item/commandExecution/requestApproval", "command", R"({"decision":"decline"})"},
    {"item/fileChange/requestApproval", "file change", R"({"decision":"decline"})"},
    {"item/permissions/requestApproval", "additional", R"({"permissions":{},"scope":"turn"})"},
    {"execCommandApproval", "command", R"({"decision":"denied"})"},
    {"applyPatchApproval", "file change", R"({"decision":"denied"})"},
};

std::string approval_target(const Value& params) {
  if (params.is_object() && params.contains("command") && params["command"].is_array()) {
    std::string out;
    bool first = true;
    for (const auto& part : params["command"]) {
      if (!part.is_string()) continue;
      if (!first) out.push_back(' ');
      out += part.get<std::string>();
      first = false;
    }
    return out;
  }
  for (const char* ptr : {"/command", "/changes/0/path", "/grantRoot", "/reason"}) {
    const Value::json_pointer p(ptr);
    if (params.is_object() && params.contains(p) && params[p].is_string()) return params[p].get<std::string>();
  }
  return {};
}

}  // namespace

std::string rejection_warning_text(std::string_view provider, std::string_view label, std::string_view target) {
  std::string cut;
  std::size_t pos = 0;
  for (int n = 0; n < 200 && pos < target.size(); ++n)
    base::text::append_utf8(cut, base::text::next_code_point(target, pos));
  if (base::text::trim_white_space(cut).empty()) cut = "an unknown target";
  return std::string(provider) + " asked for " + std::string(label) + " permission on " + cut +
         ". Korvel cannot show native permission prompts, so the request was rejected.";
}

Value permission_rejected_event(std::string warning) {
  return Value{{"type", "__native_permission_rejected"}, {"warning", std::move(warning)}};
}

Value execution_warning_frame(const Value& event, const std::string& execution_id) {
  if (!event.is_object() || event.value("type", Value()) != "__native_permission_rejected") return nullptr;
  return Value{{"type", "execution.warning"},
               {"data",
                {{"execution_id", execution_id},
                 {"warning", event.contains("warning") ? event["warning"] : Value()},
                 {"warning_kind", "tool_rejected"}}}};
}

bool answer_codex_approval(const Value& id, std::string_view method, const Value& params,
                           const codex_transport::WriterQueue& writer, const SessionEvents& events) {
  for (const auto& row : kApprovals) {
    if (row.method != method) continue;
    (void)writer.push(codex_transport::rpc_result_reply(id, Value::parse(row.result_json)));
    if (events)
      base::async::try_send(*events,
                            permission_rejected_event(rejection_warning_text("Codex", row.label, approval_target(params))));
    return true;
  }
  return false;
}

}  // namespace app_lib::companion_core::cli_runner::native_permissions
