#include "app_lib/companion_core/cli_runner/native_parent_recovery.hpp"

#include "app_lib/companion_core/cli_runner/agent_runner.hpp"

namespace app_lib::companion_core::cli_runner::native_parent_recovery {

namespace {

const Value& get(const Value& object, std::string_view key) {
  static const Value null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

bool non_empty_text(const Value& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

constexpr std::string_view kRequiredTexts[] = {"execution_id",       "model",           "cli_session_id",
                                               "runtime_session_id", "runtime_storage_key", "conversation_id",
                                               "project_id",         "companion_install_id"};

}  // namespace

Value restored_subagent_identity(const Value& request) {
  std::string parent;
  if (non_empty_text(get(request, "child_parent_native_id"))) parent = get(request, "child_parent_native_id");
  else if (get(request, "parent_native_id").is_string()) parent = get(request, "parent_native_id");
  const Value& tool = get(request, "native_tool_id");
  return Value{{"parent_native_id", parent}, {"tool_use_id", tool.is_string() ? tool.get<std::string>() : std::string()}};
}

boost::asio::awaitable<void> start_recovered_parent(std::shared_ptr<AgentRunner> runner, Value start) {
  if (!runner) co_return;
  auto starting = runner->handle_execution_start(std::move(start));
  co_await std::move(starting);
}

std::expected<Value, std::string> recover_native_parent(const Value& request) {
  const Value& action = get(request, "action");
  if (action != "instruct" && action != "resume")
    return std::unexpected(std::string("Resume the original parent conversation before controlling this native agent"));
  if (!non_empty_text(get(request, "request_id")))
    return std::unexpected(std::string("Native recovery request identity required"));
  const Value& provider = get(request, "provider");
  if (provider != "codex" && provider != "opencode" && provider != "claude")
    return std::unexpected(std::string("Native parent recovery is unavailable for this provider"));
  if (!non_empty_text(get(request, "native_id")) || get(request, "native_id") == get(request, "parent_native_id"))
    return std::unexpected(std::string("Recovery requires a distinct native child"));
  Value context = get(request, "parent_recovery_context");
  for (const char* flag : {"is_prewarm", "prewarm_resume", "resume"})
    if (get(context, flag) != true) return std::unexpected(std::string("Strict native parent recovery context required"));
  for (auto key : kRequiredTexts)
    if (!non_empty_text(get(context, key))) return std::unexpected("Native parent recovery requires " + std::string(key));
  const Value& agent_prompt = get(context, "agent_prompt");
  const Value& images = get(context, "images");
  const bool no_task = get(context, "prompt") == "" && !context.contains("task_worker") &&
                       (agent_prompt.is_null() || agent_prompt == "") &&
                       (images.is_null() || (images.is_array() && images.empty()));
  const bool names_parent = get(context, "cli_session_id") == get(request, "parent_native_id") &&
                            get(context, "adapter_type") == provider.get<std::string>() + "_cli";
  if (!no_task || !names_parent) return std::unexpected(std::string("Native parent recovery identity does not match"));
  const Value& parent_execution = get(request, "parent_execution_id");
  if (!non_empty_text(parent_execution)) return std::unexpected(std::string("Native parent execution identity required"));
  if (context.contains("native_parent_execution_id") && context["native_parent_execution_id"] != parent_execution)
    return std::unexpected(std::string("Native parent execution attribution does not match"));
  context["native_parent_execution_id"] = parent_execution;
  if (provider == "claude") {
    Value restored = get(context, "_native_subagent_restored").is_object() ? context["_native_subagent_restored"] : Value::object();
    restored[get(request, "native_id").get<std::string>()] = restored_subagent_identity(request);
    context["_native_subagent_restored"] = std::move(restored);
  }
  return context;
}

}  // namespace app_lib::companion_core::cli_runner::native_parent_recovery

namespace app_lib::companion_core::cli_runner::native_control_relay {

bool same_values_for_keys(const nlohmann::json& metadata, const nlohmann::json& context) {
  static const nlohmann::json null;
  auto value = [](const nlohmann::json& o, const char* key) -> const nlohmann::json& {
    if (!o.is_object()) return null;
    auto it = o.find(key);
    return it == o.end() ? null : *it;
  };
  for (const char* key : {"conversation_id", "project_id", "companion_install_id", "adapter_type", "model"})
    if (value(metadata, key) != value(context, key)) return false;
  return true;
}

}  // namespace app_lib::companion_core::cli_runner::native_control_relay
