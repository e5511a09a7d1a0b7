#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

#include <boost/asio/awaitable.hpp>

namespace app_lib::companion_core::cli_runner {

boost::asio::awaitable<RuntimeRegistry::Locked> RuntimeRegistry::lock() {
  auto pending = mutex_.lock();
  auto guard = co_await std::move(pending);
  co_return Locked{std::move(guard), &table_};
}

boost::asio::awaitable<ParkedStarts::Locked> ParkedStarts::lock() {
  auto pending = mutex_.lock();
  auto guard = co_await std::move(pending);
  co_return Locked{std::move(guard), &queue_};
}

void ParkedStarts::set_waker(std::function<void()> wake) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(wake);
}

void ParkedStarts::wake() {
  std::function<void()> w;
  {
    std::lock_guard lock(waker_mutex_);
    w = waker_;
  }
  if (w) w();
}

bool ManagedEnvironment::replace(Map next) {
  std::lock_guard lock(mutex);
  std::optional<Map> stored;
  if (!next.empty()) stored = std::move(next);
  bool differs = env.has_value() != stored.has_value() || (env && *env != *stored);
  env = std::move(stored);
  return differs;
}

bool ManagedEnvironment::take() {
  std::lock_guard lock(mutex);
  bool had = env.has_value();
  env.reset();
  return had;
}

namespace runtime_registry {

std::vector<std::string> active_execution_ids(const RegistryTable& table) {
  std::vector<std::string> ids;
  for (const auto& [key, entry] : table.entries) {
    auto compaction = entry.metadata.is_object() ? entry.metadata.find("_korvel_auto_compaction_running")
                                                 : entry.metadata.end();
    bool compacting = entry.metadata.is_object() && compaction != entry.metadata.end() && compaction->is_boolean() &&
                      compaction->get<bool>();
    if (!entry.idle && !compacting && !entry.execution_id.starts_with("prewarm-") &&
        !table.claimed.contains(entry.execution_id)) {
      ids.push_back(entry.execution_id);
    }
    for (const auto& turn : entry.queue) {
      if (turn.execution_id) ids.push_back(*turn.execution_id);
    }
  }
  return ids;
}

}  // namespace runtime_registry

}  // namespace app_lib::companion_core::cli_runner
