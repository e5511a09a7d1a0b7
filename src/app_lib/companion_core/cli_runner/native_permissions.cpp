#include "app_lib/companion_core/cli_runner/native_permissions.hpp"

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/rpc.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/sse.hpp"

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

boost::asio::awaitable<bool> forward_permission_request(
    std::string execution_id, Value event,
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(Value frame)> send) {
  Value frame = execution_warning_frame(event, execution_id);
  if (frame.is_null()) co_return false;
  if (execution_id.starts_with("prewarm-") || !send) co_return true;
  auto sending = send(std::move(frame));
  (void)co_await std::move(sending);
  co_return true;
}

boost::asio::awaitable<void> reject_opencode_permission(server_transport::ServerAccess access, Value event,
                                                        server_transport::EventSender sender) {
  const Value properties = event.is_object() && event.contains("properties") ? event["properties"] : Value();
  const Value id = properties.is_object() && properties.contains("id") ? properties["id"] : Value();
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) co_return;
  std::string target;
  if (properties.contains("patterns") && properties["patterns"].is_array()) {
    bool first = true;
    for (const auto& p : properties["patterns"]) {
      if (!p.is_string()) continue;
      if (!first) target += ", ";
      target += p.get<std::string>();
      first = false;
    }
  }
  const Value& permission = properties.contains("permission") ? properties["permission"] : Value();
  const std::string warning = rejection_warning_text(
      "OpenCode", permission.is_string() ? permission.get<std::string>() : std::string("unknown"), target);
  auto posting = server_transport::post_opencode_json(
      access, {"permission", id.get<std::string>(), "reply"},
      Value{{"reply", "reject"}, {"message", warning + " Continue without it and tell the user what could not be done."}});
  auto posted = co_await std::move(posting);
  if (!posted) {
    // The request was not refused: the warning would tell the service otherwise.
    base::log::warn("app_lib::companion_core::cli_runner::native_permissions", "OpenCode permission rejection failed for {}: {}",
                    id.get<std::string>(), posted.error());
    co_return;
  }
  sender.send(permission_rejected_event(warning));
}

void install_opencode_permission_rejecter() {
  server_transport::sse::set_permission_rejecter(
      [](server_transport::ServerAccess access, Value event, server_transport::EventSender sender) {
        return reject_opencode_permission(std::move(access), std::move(event), std::move(sender));
      });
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
