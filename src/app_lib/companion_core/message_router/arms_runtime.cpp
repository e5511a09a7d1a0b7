// Arms that adjust how the companion runs agents: project configuration change, capacity,
// managed credentials and runtime refresh.
#include <map>
#include <vector>

#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/cli_runner/restart_payloads.hpp"
#include "app_lib/companion_core/message_router/arms.hpp"

namespace app_lib::companion_core::message_router::arms {

namespace {

constexpr std::string_view kRunnerTarget = "app_lib::companion_core::cli_runner";

struct FoundRuntime {
  std::string key;
  std::string entry_id;
  bool idle = false;
};

bool text_equals(const Value& v, std::string_view name, const std::string& expected) {
  const auto* t = text_member(v, name);
  return t && *t == expected;
}

}  // namespace

const std::string* text_member(const Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool bool_member(const Value& v, std::string_view name) {
  if (!v.is_object()) return false;
  auto it = v.find(name);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

boost::asio::awaitable<void> config_changed(const RouterContext& ctx, const Value& data) {
  const auto* project = text_member(data, "project_id");
  if (!project || project->empty()) {
    base::log::warn(kRunnerTarget, "config.changed missing project_id");
    co_return;
  }
  const std::string project_id = *project;
  const Value update = cli_runner::config_update(data);
  auto& runner = *ctx.runner;

  std::vector<FoundRuntime> found;
  std::vector<Value> parked;
  {
    auto pending = runner.runtime_registry().lock();
    auto registry = co_await std::move(pending);
    for (auto& [key, entry] : registry->entries) {
      if (!text_equals(entry.metadata, "project_id", project_id)) continue;
      found.push_back({entry.key, entry.entry_id, entry.idle});
      if (entry.idle) continue;
      entry.retire_after_turn = true;
      auto cut = std::find_if(entry.queue.begin(), entry.queue.end(),
                              [](const cli_runner::QueuedTurn& t) { return !t.steer_ref.has_value(); });
      std::vector<cli_runner::QueuedTurn> taken(std::make_move_iterator(cut),
                                                std::make_move_iterator(entry.queue.end()));
      entry.queue.erase(cut, entry.queue.end());
      for (auto& turn : taken) {
        if (turn.start_payload) cli_runner::merge_config(*turn.start_payload, update);
        auto resumed = cli_runner::resume_payload(std::move(turn));
        if (!resumed) continue;
        Value payload = std::move(resumed->payload);
        if (payload.is_object()) {
          payload["_korvel_deferred_runtime_key"] = entry.key;
          payload["_korvel_deferred_runtime_entry_id"] = entry.entry_id;
        }
        parked.push_back(std::move(payload));
      }
    }
  }

  if (!parked.empty() || !update.empty()) {
    auto pending = runner.parked_starts().lock();
    auto queue = co_await std::move(pending);
    for (auto& start : *queue) {
      bool belongs = text_equals(start, "project_id", project_id);
      if (!belongs) {
        const auto* key = text_member(start, "_korvel_deferred_runtime_key");
        const auto* entry = text_member(start, "_korvel_deferred_runtime_entry_id");
        for (const auto& f : found) {
          if (key && entry && *key == f.key && *entry == f.entry_id) belongs = true;
        }
      }
      if (belongs) cli_runner::merge_config(start, update);
    }
    for (auto& start : parked) {
      const auto* id = text_member(start, "execution_id");
      bool duplicate = false;
      for (const auto& queued : *queue) {
        const auto* queued_id = text_member(queued, "execution_id");
        if ((id && queued_id && *id == *queued_id) || (!id && !queued_id)) duplicate = true;
      }
      if (!duplicate) queue->push_back(std::move(start));
    }
    runner.parked_starts().wake();
  }

  if (found.empty()) {
    base::log::debug(kRunnerTarget, "config.changed for project {} but no active execution", project_id);
    co_return;
  }
  for (auto& f : found) {
    if (f.idle) {
      auto stop = runner.stop_runtime(f.key, f.entry_id, cli_runner::SessionCloseReason::ProjectRestart);
      bool stopped = co_await std::move(stop);
      if (stopped) {
        base::log::info(kRunnerTarget,
                        "config.changed for project {}: retired idle runtime; next prompt will resume with fresh "
                        "settings",
                        project_id);
      }
    } else {
      base::log::info(kRunnerTarget, "config.changed for project {} deferred until an active turn completes",
                      project_id);
    }
  }
}

boost::asio::awaitable<void> settings_updated(const RouterContext& ctx, const Value& data) {
  if (!data.is_object()) co_return;
  auto it = data.find("max_parallel_agents");
  if (it == data.end()) co_return;
  std::uint64_t value = 0;
  if (it->is_number_unsigned()) {
    value = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    co_return;
  }
  auto capacity = static_cast<std::uint32_t>(value);
  {
    auto pending = ctx.runner->runtime_registry().lock();
    auto registry = co_await std::move(pending);
    registry->capacity = capacity == 0 ? 1 : capacity;
  }
  ctx.runner->parked_starts().wake();
  base::log::info(kTarget, "max_parallel_agents updated to {}", it->dump());
}

namespace {

boost::asio::awaitable<void> reset_bridge(const RouterContext& ctx) {
  auto stop = ctx.runner->stop_bridge();
  co_await std::move(stop);
  auto sessions = ctx.runner->stop_managed_opencode_sessions();
  co_await std::move(sessions);
}

}  // namespace

boost::asio::awaitable<void> runtime_credentials(const RouterContext& ctx, const Value& data) {
  static constexpr std::pair<std::string_view, std::string_view> kVariables[] = {
      {"openrouter_api_key", "OPENROUTER_API_KEY"},
      {"openrouter_api_base", "OPENROUTER_API_BASE"},
      {"model", "KORVEL_OPENCODE_OPENROUTER_MODEL"},
  };
  cli_runner::ManagedEnvironment::Map env;
  for (auto [member, variable] : kVariables) {
    if (const auto* v = text_member(data, member); v && !v->empty()) env[std::string(variable)] = *v;
  }
  if (!ctx.runner->managed_environment().replace(std::move(env))) co_return;
  auto reset = reset_bridge(ctx);
  co_await std::move(reset);
  base::log::info(kTarget, "managed runtime credentials updated; bridge reset");
}

boost::asio::awaitable<void> runtime_credentials_revoked(const RouterContext& ctx, const Value& data) {
  const auto* r = text_member(data, "reason");
  std::string reason = r ? *r : "unknown";
  if (!ctx.runner->managed_environment().take()) co_return;
  auto reset = reset_bridge(ctx);
  co_await std::move(reset);
  base::log::info(kTarget, "managed runtime credentials revoked (reason: {}); bridge reset", reason);
}

void runtime_refresh(const RouterContext& ctx, const Value& data) {
  std::optional<std::string> target;
  if (const auto* t = text_member(data, "target_type")) target = *t;
  ctx.neighbours->refresh_runtimes(ctx.child_path, ctx.opencode_path, bool_member(data, "force_metadata"),
                                   bool_member(data, "auth_only"), std::move(target));
}

}  // namespace app_lib::companion_core::message_router::arms
