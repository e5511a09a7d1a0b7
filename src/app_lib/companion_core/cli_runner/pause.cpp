#include "app_lib/companion_core/cli_runner/pause.hpp"

#include <set>

#include "base/log.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/close_coordinator.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/steering.hpp"

namespace app_lib::companion_core::cli_runner::pause {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRunnerTarget = "app_lib::companion_core::cli_runner";

}  // namespace

std::vector<Value> distinct_deferred_starts(std::deque<QueuedTurn> turns) {
  std::vector<Value> out;
  std::set<std::string> seen;
  for (auto& [id, data] : close_coordinator::queued_turns_to_deferred_starts(std::move(turns))) {
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(data));
  }
  return out;
}

asio::awaitable<void> pause_runtime(std::shared_ptr<CliRunner> runner, std::string key, IdentityGeneration generation,
                                    std::string target_execution_id) {
  std::optional<CloseTicket> ticket;
  std::deque<QueuedTurn> taken;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
    if (!entry || entry->execution_id != target_execution_id) co_return;
    if (entry->close) {
      const auto held = entry->close->reason;
      if (held != SessionCloseReason::Dormancy && held != SessionCloseReason::Checkpoint) co_return;
      entry->stop_after_release = true;
      table.guard.unlock();
      base::log::info(kTarget,
                      "Runtime {} pause of {}; waits for its checkpoint claim and closes when it releases", key,
                      target_execution_id);
      co_return;
    }
    taken = std::move(entry->queue);
    entry->queue.clear();
    entry->close = CloseTicket{close_coordinator::new_close_id(), SessionCloseReason::Cancel};
    ticket = entry->close;
  }
  auto starts = distinct_deferred_starts(std::move(taken));
  auto closing = runner->run_claimed_close(key, *ticket);
  const bool closed = co_await std::move(closing);
  if (!closed) {
    // The close did not run: the follow-ups it would have failed fail here.
    for (const auto& start : starts) {
      auto id = start.is_object() ? start.find("execution_id") : start.end();
      if (!start.is_object() || id == start.end() || !id->is_string()) continue;
      const std::string execution_id = id->get<std::string>();
      auto failing = runner->fail_execution_once(execution_id, std::string(kQueuedTurnEnded), "session_error");
      co_await std::move(failing);
    }
    co_return;
  }
  base::log::info(kTarget, "Execution {} paused; restarting {} queued follow-up(s)", target_execution_id,
                  starts.size());
  if (starts.empty()) co_return;
  for (auto& start : starts) {
    auto parking = runner->park_deferred_start(std::move(start));
    co_await std::move(parking);
  }
  runner->parked_starts().wake();
}

asio::awaitable<void> cancel_execution(std::shared_ptr<CliRunner> runner, Value data, bool pause) {
  std::string execution_id;
  if (data.is_object()) {
    auto it = data.find("execution_id");
    if (it != data.end() && it->is_string()) execution_id = it->get<std::string>();
  }
  if (execution_id.empty()) co_return;
  auto withdrawing = runner->cancel_runner_execution(execution_id);
  auto target = co_await std::move(withdrawing);
  auto sharing = steering::cancel_shared_turn(*runner, target.target_execution_id);
  co_await std::move(sharing);
  if (target.runtime && !pause) {
    auto stopping = runner->stop_runtime_generation(target.runtime->first, target.runtime->second,
                                                    SessionCloseReason::Cancel);
    co_await std::move(stopping);
    base::log::info(kRunnerTarget, "Execution {} cancelled", target.target_execution_id);
  } else if (target.runtime) {
    auto pausing = pause_runtime(runner, target.runtime->first, target.runtime->second, target.target_execution_id);
    co_await std::move(pausing);
  }
  const auto& options = runner->options();
  if (options.forget_cursor_control) options.forget_cursor_control(execution_id);
  if (options.cancel_presentations) {
    auto cancelling = options.cancel_presentations(execution_id);
    co_await std::move(cancelling);
  }
  runner->parked_starts().wake();
}

}  // namespace app_lib::companion_core::cli_runner::pause
