#include "app_lib/companion_core/cli_runner/turn_state.hpp"

#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/start_data.hpp"

namespace app_lib::companion_core::cli_runner {

Value strip_bulky_metadata(const Value& value) {
  Value out = value;
  if (!out.is_object()) return out;
  if (auto images = out.find("images"); images != out.end() && images->is_array()) {
    for (auto& image : *images) {
      if (!image.is_object()) continue;
      for (auto key : {"data_url", "dataUrl", "base64", "data"}) image.erase(key);
    }
  }
  out.erase("message");
  return out;
}

Value build_runtime_metadata(const Value& previous, const Value& data) {
  Value result;
  if (previous.is_object() && data.is_object()) {
    result = previous;
    for (auto it = data.begin(); it != data.end(); ++it) result[it.key()] = it.value();
  } else {
    result = data;
  }
  if (result.is_object()) {
    auto id = data.is_object() ? data.find("execution_id") : data.end();
    if (data.is_object() && id != data.end() && id->is_string() && !id->get_ref<const std::string&>().empty() &&
        !id->get_ref<const std::string&>().starts_with("prewarm-")) {
      for (auto key : {"is_prewarm", "prewarm_resume", "prewarm_key"}) result.erase(key);
    }
  }
  if (previous.is_object()) {
    for (auto key : {"_native_subagents_active", "_native_subagent_states", "_native_subagent_controls",
                     "_native_subagent_restored"}) {
      if (auto it = previous.find(key); it != previous.end() && result.is_object()) result[key] = *it;
    }
  }
  carry_compaction_count(previous, result);
  if (result.is_object()) result.erase("_korvel_auto_compaction_scheduled");
  if (result.is_null()) result = Value::object();
  if (result.is_object()) result["_korvel_auto_compaction_timer"] = nullptr;
  return strip_bulky_metadata(result);
}

namespace runtime_registry {

std::expected<void, std::string> bind_runtime_identity(RegistryTable& table, const std::string& key, const Value& data,
                                                       const ExecutionIdentityBinder& binder) {
  auto it = table.entries.find(key);
  if (it == table.entries.end()) return std::unexpected(std::string(kBindGone));
  RuntimeEntry& entry = it->second;
  const StorageIdentity identity = storage_identity_of(data, entry.cli_session_id);
  if (identity.key != key) return std::unexpected(std::string(kBindStorageChanged));
  if (identity.runtime_session_id) {
    auto s = table.sessions.find(*identity.runtime_session_id);
    if (s != table.sessions.end() && s->second != key) return std::unexpected(std::string(kBindSessionCollision));
    auto r = table.reserved_sessions.find(*identity.runtime_session_id);
    if (r != table.reserved_sessions.end() && r->second != key)
      return std::unexpected(std::string(kBindSessionCollision));
  }
  if (binder) {
    if (auto bound = binder(entry, data); !bound) return bound;
  }
  for (auto s = table.sessions.begin(); s != table.sessions.end();) {
    if (s->second == key) s = table.sessions.erase(s);
    else ++s;
  }
  if (identity.runtime_session_id) table.sessions[*identity.runtime_session_id] = key;
  entry.runtime_storage_key = identity.runtime_storage_key;
  entry.runtime_session_id = identity.runtime_session_id;
  return {};
}

namespace turn_state {

bool bind_native_turn(RegistryTable& table, const std::string& key, IdentityGeneration expected,
                      const std::string& current_execution, const std::string& next_execution,
                      const ExecutionIdentityBinder& binder, TimePoint now) {
  RuntimeEntry* entry = find_entry(table, key, expected);
  if (!entry || entry->execution_id != current_execution) return false;
  Value overlay = Value{{"execution_id", next_execution}};
  if (!entry->cli_session_id.empty()) overlay["cli_session_id"] = entry->cli_session_id;
  Value metadata = build_runtime_metadata(entry->metadata, overlay);
  if (auto bound = bind_runtime_identity(table, key, metadata, binder); !bound) {
    base::log::warn(kTurnStateTarget, "native turn {} after {} not bound: {}", next_execution, current_execution,
                    bound.error());
    return false;
  }
  table.claimed.erase(current_execution);
  entry->execution_id = next_execution;
  entry->identity = build_runtime_identity(metadata, next_execution);
  entry->metadata = std::move(metadata);
  if (now != TimePoint{}) entry->last_activity = now;
  return true;
}

}  // namespace turn_state
}  // namespace runtime_registry

std::expected<void, std::string> activate_queued_turn_identity(RegistryTable& table, const std::string& key,
                                                              IdentityGeneration expected, const QueuedTurn& turn,
                                                              TimePoint now, const ExecutionIdentityBinder& binder) {
  Value data = turn.start_payload && turn.start_payload->is_object() ? *turn.start_payload : Value::object();
  if (turn.execution_id) data["execution_id"] = *turn.execution_id;
  const std::string next = turn.execution_id.value_or(std::string());
  RuntimeEntry* before = runtime_registry::find_entry(table, key, expected);
  if (!before) return std::unexpected(std::string(kRuntimeChangedBeforeActivation));
  if (auto bound = runtime_registry::bind_runtime_identity(table, key, data, binder); !bound) return bound;
  RuntimeEntry* entry = runtime_registry::find_entry(table, key, expected);
  if (!entry) return std::unexpected(std::string(kRuntimeChangedBeforeActivation));
  table.claimed.erase(entry->execution_id);
  entry->execution_id = next;
  entry->identity = build_runtime_identity(data, next);
  entry->last_activity = now;
  if (auto agent = data.find("project_agent_id"); agent != data.end() && agent->is_string())
    entry->project_agent_id = agent->get<std::string>();
  entry->metadata = build_runtime_metadata(entry->metadata, data);
  return {};
}

}  // namespace app_lib::companion_core::cli_runner
