#include "app_lib/companion_core/cli_runner/watchdog.hpp"

#include <algorithm>
#include <set>

#include "app_lib/companion_core/cli_runner/native_worker_snapshot.hpp"

namespace app_lib::companion_core::cli_runner::watchdog {

namespace {

bool watchdog_flag_true(const Value& metadata, std::string_view key) {
  if (!metadata.is_object()) return false;
  auto it = metadata.find(key);
  return it != metadata.end() && it->is_boolean() && it->get<bool>();
}

std::string watchdog_trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool watchdog_prewarm_id(std::string_view id) { return id.size() >= 8 && id.starts_with("prewarm-"); }

}  // namespace

bool native_subagents_active(const Value& metadata) {
  if (!metadata.is_object()) return false;
  auto it = metadata.find("_native_subagents_active");
  if (it == metadata.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
  if (it->is_number_integer()) return it->get<std::int64_t>() > 0;
  return false;
}

std::optional<ExpiredPrewarm> select_expired_prewarm(const std::string& key, const RuntimeEntry& entry, TimePoint now) {
  if (native_subagents_active(entry.metadata) || !watchdog_prewarm_id(entry.execution_id)) return std::nullopt;
  if (now - entry.last_activity <= kPrewarmExpiry) return std::nullopt;
  return ExpiredPrewarm{key, entry.execution_id, entry.agent_key, entry.project_id, entry.generation};
}

std::optional<TimedOutExecution> select_timed_out_execution(const std::string& key, const RuntimeEntry& entry,
                                                            TimePoint now) {
  if (native_subagents_active(entry.metadata)) return std::nullopt;
  if (!entry.idle && now - entry.last_activity > kStaleTurn)
    return TimedOutExecution{key, entry.execution_id, entry.generation, kStaleTimeout};
  if (entry.turn_limit && now - entry.turn_started > *entry.turn_limit)
    return TimedOutExecution{key, entry.execution_id, entry.generation, kExecutionTimeout};
  return std::nullopt;
}

std::pair<std::vector<std::string>, std::vector<std::string>> collect_keepalive_ids(const RegistryTable& table) {
  std::vector<std::string> agents;
  std::vector<std::string> executions;
  for (const auto& [key, entry] : table.entries) {
    if (entry.project_agent_id) agents.push_back(*entry.project_agent_id);
    if (entry.idle || watchdog_flag_true(entry.metadata, "_korvel_auto_compaction_running")) continue;
    if (entry.execution_id.starts_with("prewarm-") || table.claimed.contains(entry.execution_id)) continue;
    std::string id = watchdog_trim(entry.execution_id);
    if (id.empty() || watchdog_prewarm_id(id)) continue;
    executions.push_back(std::move(id));
  }
  return {std::move(agents), std::move(executions)};
}

Value collect_native_children(const RegistryTable& table) {
  std::vector<background::SubagentRecordView> records;
  std::vector<background::RuntimeView> views;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // The views point into `workers`, which is filled completely before any view is made.
  std::vector<std::vector<native_liveness::WorkerRecord>> workers;
  workers.reserve(table.entries.size());
  for (const auto& [key, entry] : table.entries)
    workers.push_back(native_liveness::snapshot_runtime_workers(entry.generation, entry.transport.get()));
  std::size_t at = 0;
  for (const auto& [key, entry] : table.entries) {
    std::size_t first = records.size();
    for (const auto& record : workers[at++]) records.push_back({record.provider, record.native_id});
    for (const auto& record : entry.native_subagents) records.push_back({record.provider, record.native_id});
    spans.emplace_back(first, records.size() - first);
  }
  std::size_t i = 0;
  for (const auto& [key, entry] : table.entries) {
    background::RuntimeView view;
    view.key = key;
    view.subagents = std::span<const background::SubagentRecordView>(records.data() + spans[i].first, spans[i].second);
    views.push_back(view);
    ++i;
  }
  Value out = Value::array();
  for (auto& ref : background::native_subagent_refs(views)) out.push_back(std::move(ref));
  return out;
}

std::optional<Value> build_keepalive_frame(std::vector<std::string> project_agent_ids,
                                           std::vector<std::string> execution_ids, Value native_children) {
  if (!native_children.is_array()) native_children = Value::array();
  std::sort(execution_ids.begin(), execution_ids.end());
  execution_ids.erase(std::unique(execution_ids.begin(), execution_ids.end()), execution_ids.end());
  if (project_agent_ids.empty() && execution_ids.empty() && native_children.empty()) return std::nullopt;
  return Value{{"type", "runtime.keepalive"},
               {"data",
                {{"project_agent_ids", std::move(project_agent_ids)},
                 {"execution_ids", std::move(execution_ids)},
                 {"native_children", std::move(native_children)}}}};
}

std::vector<background::IdleCheckpointCandidate> dormancy_candidates(const RegistryTable& table, TimePoint now) {
  std::vector<background::RuntimeView> views;
  views.reserve(table.entries.size());
  for (const auto& [key, entry] : table.entries) {
    background::RuntimeView view;
    view.key = key;
    view.idle = entry.idle;
    view.queued_turns = entry.queue.size();
    view.close_claimed = entry.close.has_value();
    view.execution_id = entry.execution_id;
    view.metadata = &entry.metadata;
    view.generation = entry.generation;
    view.last_activity = entry.last_activity;
    views.push_back(view);
  }
  return background::idle_checkpoint_candidates(views, now);
}

}  // namespace app_lib::companion_core::cli_runner::watchdog
