#include "app_lib/companion_core/cli_runner/restart_payloads.hpp"

#include <array>
#include <set>
#include <string_view>

namespace app_lib::companion_core::cli_runner {

namespace {
constexpr std::array<std::string_view, 21> kConfigKeys = {
    "task_worker", "adapter_type",     "cli_login_id",   "conversation_id",  "cwd",
    "directories", "env_vars",         "max_tokens",     "max_turns",        "model",
    "runtime_session_id", "runtime_source", "runtime_storage_key", "startup_profile", "suppress_memory_context",
    "temperature", "system_prompt_append", "thinking_effort", "timeout", "working_directory",
    "tools"};
}

Value config_update(const Value& data) {
  Value update = Value::object();
  if (!data.is_object()) return update;
  if (auto it = data.find("config"); it != data.end() && it->is_object()) update = *it;
  for (auto key : kConfigKeys) {
    if (auto it = data.find(key); it != data.end()) update[std::string(key)] = *it;
  }
  return update;
}

void merge_config(Value& payload, Value update) {
  if (!payload.is_object() || !update.is_object()) return;
  for (auto& [key, value] : update.items()) payload[key] = std::move(value);
}

std::optional<ResumePayload> resume_payload(QueuedTurn turn) {
  if (!turn.execution_id || !turn.start_payload) return std::nullopt;
  Value payload = std::move(*turn.start_payload);
  if (payload.is_object()) {
    payload["execution_id"] = *turn.execution_id;
    payload["resume"] = true;
    if (!payload.contains("agent_prompt")) payload["agent_prompt"] = std::move(turn.agent_prompt);
  }
  return ResumePayload{std::move(*turn.execution_id), std::move(payload)};
}

namespace pause {

std::vector<Value> queued_resume_payloads(std::vector<QueuedTurn> turns) {
  std::set<std::string> seen;
  std::vector<Value> out;
  for (auto& turn : turns) {
    auto resumed = resume_payload(std::move(turn));
    if (!resumed || resumed->execution_id.empty() || !seen.insert(resumed->execution_id).second) continue;
    out.push_back(std::move(resumed->payload));
  }
  return out;
}

}  // namespace pause

}  // namespace app_lib::companion_core::cli_runner
