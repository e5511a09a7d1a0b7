#include "app_lib/companion_core/cli_runner/native_input.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/prompt_delivery.hpp"

namespace app_lib::companion_core::cli_runner::native_input {

namespace {

bool compaction_running(const RuntimeEntry& entry) {
  auto it = entry.metadata.is_object() ? entry.metadata.find("_korvel_auto_compaction_running") : entry.metadata.end();
  return entry.metadata.is_object() && it != entry.metadata.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

boost::asio::awaitable<void> deliver_busy_follow_up(RuntimeEntry& entry, QueuedTurn follow_up) {
  if (follow_up.execution_id && prompt_delivery::holds_execution(entry, *follow_up.execution_id)) co_return;
  auto* session = prompt_delivery::claude_session_of(entry);
  // Only a Claude Code turn takes input mid-turn here; a runtime that is closing, retiring or
  // compacting keeps follow-ups queued, and a follow-up never overtakes an unwritten one.
  const bool unwritten_ahead =
      std::any_of(entry.queue.begin(), entry.queue.end(), [](const QueuedTurn& q) { return !q.delivery_id; });
  std::optional<std::string> id;
  if (session && !entry.idle && !entry.close && !entry.retire_after_turn && !compaction_running(entry) &&
      !unwritten_ahead && follow_up.execution_id)
    id = follow_up_message_id(session);

  if (id) {
    // The caller holds the registry lock: the write gets a time limit, after which the input is
    // closed (a cancelled write closes it) and the follow-up waits for its own turn.
    auto writing = session->stdin_pipe()->write_line(prompt_delivery::build_user_line_with_uuid(follow_up.agent_prompt, *id));
    auto timed = base::async::with_timeout(base::async::real_clock(), kMidTurnWriteLimit, std::move(writing));
    auto outcome = co_await std::move(timed);
    std::expected<void, std::string> written =
        outcome ? std::move(*outcome) : std::unexpected(std::string("write timed out"));
    if (written) {
      follow_up.delivery_id = *id;
    } else {
      base::log::warn(kTarget, "Follow-up for busy runtime {} stays queued: {}", entry.key, written.error());
    }
  }
  entry.queue.push_back(std::move(follow_up));
}

boost::asio::awaitable<std::expected<void, std::string>> deliver_queued_follow_up(
    const std::shared_ptr<RuntimeTransport>& transport, const QueuedTurn& follow_up) {
  if (follow_up.delivery_id) co_return std::expected<void, std::string>{};
  if (!transport) co_return std::unexpected(std::string(prompt_delivery::kStdinUnavailable));
  auto delivering = transport->deliver_turn(follow_up.agent_prompt);
  co_return co_await std::move(delivering);
}

boost::asio::awaitable<void> join_running_turn(CliRunner& runner, std::string key, IdentityGeneration generation,
                                               std::string uuid) {
  std::vector<QueuedTurn> joined;
  std::string running;
  {
    auto locking = runner.runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
    if (!entry) co_return;
    joined = take_joined_follow_ups(*entry, uuid);
    running = entry->execution_id;
    if (!joined.empty()) entry->last_activity = runner.clock().now();
  }
  for (auto& turn : joined) {
    if (!turn.execution_id || turn.execution_id->empty()) continue;
    if (!running.empty() && running != *turn.execution_id) {
      runner.steered_into().record(*turn.execution_id, running);
      continue;
    }
    auto failing = runner.fail_execution_once(*turn.execution_id, std::string(kJoinFailed), "session_error");
    co_await std::move(failing);
  }
}

}  // namespace app_lib::companion_core::cli_runner::native_input
