#include "app_lib/companion_core/cli_runner/close_coordinator.hpp"

#include <set>

#include "base/async/oneshot.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/adapter_bridge_storage.hpp"
#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/native_liveness.hpp"
#include "app_lib/companion_core/cli_runner/native_worker_snapshot.hpp"
#include "app_lib/companion_core/cli_runner/storage_key.hpp"

namespace app_lib::companion_core::cli_runner::close_coordinator {

namespace asio = boost::asio;

std::string new_close_id() {
  if (auto id = base::text::random_uuid()) return id->canonical();
  return IdentityGeneration::random().to_text();
}

namespace {

bool ticket_stands(const RegistryTable& table, const std::string& key, const CloseTicket& ticket) {
  auto it = table.entries.find(key);
  return it != table.entries.end() && it->second.close && *it->second.close == ticket;
}

std::optional<std::string> context_text(const Value& context, std::string_view key) {
  if (!context.is_object()) return std::nullopt;
  auto it = context.find(key);
  if (it == context.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The close task: owns the taken entry and the teardown registration.
asio::awaitable<void> run_close_task(std::shared_ptr<CliRunner> runner, std::string key, RuntimeEntry entry,
                                     CloseTicket ticket, std::optional<IdleReport> idle, bool purge_storage) {
  struct Registration {
    RegistryLifecycle& lifecycle;
    ~Registration() { lifecycle.end_teardown(); }
  } registration{runner->runtime_registry().lifecycle()};
  try {
    auto tearing = tear_down_runtime(*runner, std::move(entry), purge_storage);
    co_await std::move(tearing);
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "Runtime {} teardown failed: {}", key, e.what());
  }
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    auto it = table->reservations.find(key);
    if (it != table->reservations.end() && it->second.reservation_id == ticket.id) {
      runtime_registry::unindex_storage_key(*table, key);
      runtime_registry::release_reservation(*table, key, ticket.id);
    }
  }
  runner->parked_starts().wake();
  if (idle) {
    auto sending = runner->send(Value{{"type", "runtime.state"},
                                      {"data", {{"agent_key", idle->agent_key},
                                                {"project_id", idle->project_id},
                                                {"state", "idle"}}}});
    co_await std::move(sending);
  }
  base::log::info(kTarget, "Runtime {} closed ({})", key, close_reason_name(ticket.reason));
}

}  // namespace

asio::awaitable<std::optional<CloseTicket>> claim_close(RuntimeRegistry& registry, std::string key,
                                                        SessionCloseReason reason,
                                                        std::optional<IdentityGeneration> expected) {
  auto locking = registry.lock();
  auto table = co_await std::move(locking);
  auto it = table->entries.find(key);
  if (it == table->entries.end()) co_return std::nullopt;
  if (expected && it->second.generation != *expected) co_return std::nullopt;
  if (it->second.close) co_return std::nullopt;
  it->second.close = CloseTicket{new_close_id(), reason};
  co_return it->second.close;
}

std::optional<RuntimeEntry> take_for_close(RegistryTable& table, const std::string& key, const std::string& entry_id,
                                           const std::string& close_id) {
  auto it = table.entries.find(key);
  if (it == table.entries.end() || it->second.entry_id != entry_id) return std::nullopt;
  RuntimeEntry entry = std::move(it->second);
  table.entries.erase(it);
  // The closing runtime keeps its slot and its session identity until its teardown has ended.
  if (auto old = table.reservations.find(key); old != table.reservations.end() && old->second.runtime_session_id)
    table.reserved_sessions.erase(*old->second.runtime_session_id);
  table.reservations[key] = ReservationRecord{entry.runtime_session_id, close_id};
  if (entry.runtime_session_id) table.reserved_sessions[*entry.runtime_session_id] = key;
  return entry;
}

asio::awaitable<bool> run_claimed_close(std::shared_ptr<CliRunner> runner, std::string key, CloseTicket ticket,
                                        std::optional<IdleReport> idle, bool purge_storage) {
  auto& registry = runner->runtime_registry();
  {
    auto locking = registry.lock();
    auto table = co_await std::move(locking);
    // A shutting-down runner refuses: the claim stays and the shutdown's teardown ends the runtime.
    if (!registry.lifecycle().begin_teardown(false)) co_return false;
  }
  std::optional<RuntimeEntry> taken;
  {
    auto locking = registry.lock();
    auto table = co_await std::move(locking);
    if (ticket_stands(*table, key, ticket)) {
      const std::string entry_id = table->entries.at(key).entry_id;
      taken = take_for_close(*table, key, entry_id, ticket.id);
    }
  }
  if (!taken) {
    registry.lifecycle().end_teardown();
    co_return false;
  }
  // The close runs in a task of its own; this caller only waits for its end.
  auto [done_tx, done_rx] = base::async::oneshot<bool>();
  // The sender is dropped when the task ends, however it ends, which wakes this caller.
  auto body = [](std::shared_ptr<CliRunner> r, std::string k, RuntimeEntry e, CloseTicket t,
                 std::optional<IdleReport> i, bool p, base::async::OneshotSender<bool> done) -> asio::awaitable<void> {
    auto closing = run_close_task(std::move(r), std::move(k), std::move(e), std::move(t), std::move(i), p);
    co_await std::move(closing);
    done.send(true);
  };
  runner->spawn_background(
      body(runner, key, std::move(*taken), ticket, std::move(idle), purge_storage, std::move(done_tx)), kTarget);
  auto waiting = done_rx.receive();
  co_await std::move(waiting);
  co_return true;
}

asio::awaitable<bool> run_close_if_still_claimed(std::shared_ptr<CliRunner> runner, std::string key,
                                                 CloseTicket ticket) {
  std::optional<IdleReport> idle;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    if (!ticket_stands(*table, key, ticket)) co_return false;
    const auto& entry = table->entries.at(key);
    idle = IdleReport{entry.agent_key, entry.project_id};
  }
  auto running = run_claimed_close(std::move(runner), std::move(key), std::move(ticket), std::move(idle), false);
  co_return co_await std::move(running);
}

std::vector<std::string> drain_queued_execution_ids(RuntimeEntry& entry) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& turn : entry.queue) {
    if (!turn.execution_id || turn.execution_id->empty()) continue;
    if (seen.insert(*turn.execution_id).second) out.push_back(*turn.execution_id);
  }
  entry.queue.clear();
  return out;
}

std::optional<std::pair<std::string, base::text::Uuid>> purge_target(const RuntimeEntry& entry) {
  if (entry.metadata.is_object()) {
    auto resume = entry.metadata.find("prewarm_resume");
    if (resume != entry.metadata.end() && *resume == true) return std::nullopt;
  }
  if (!entry.prepared) return std::nullopt;
  const Value& context = entry.prepared->context;
  auto storage = context_text(context, "runtime_storage_key");
  if (!storage) return std::nullopt;
  auto parsed = base::text::parse_uuid(*storage);
  if (!parsed) return std::nullopt;
  std::string lowered = *storage;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered != parsed->canonical()) return std::nullopt;  // only the hyphenated 36-character form
  auto adapter = context_text(context, "adapter_type");
  if (!adapter || !valid_runtime_storage_key(*adapter)) return std::nullopt;
  return std::pair{*adapter, *parsed};
}

std::vector<std::pair<std::string, Value>> queued_turns_to_deferred_starts(std::deque<QueuedTurn> turns) {
  std::vector<std::pair<std::string, Value>> out;
  for (auto& turn : turns) {
    if (!turn.execution_id || !turn.start_payload) continue;
    Value data = std::move(*turn.start_payload);
    if (data.is_object()) {
      data["execution_id"] = *turn.execution_id;
      data["resume"] = true;
      if (!data.contains("agent_prompt")) data["agent_prompt"] = turn.agent_prompt;
    }
    out.emplace_back(*turn.execution_id, std::move(data));
  }
  return out;
}

asio::awaitable<void> tear_down_runtime(CliRunner& runner, RuntimeEntry entry, bool purge_storage) {
  for (const auto& id : drain_queued_execution_ids(entry)) {
    auto failing = runner.fail_execution_once(id, std::string(kQueuedTurnEnded), "session_error");
    co_await std::move(failing);
  }
  // A turn that was still running when its runtime closed ends here unless its reader reported it.
  if (!entry.idle && !entry.execution_id.empty() && !entry.is_prewarm()) {
    const bool cancelled = entry.close && entry.close->reason == SessionCloseReason::Cancel;
    auto failing = runner.fail_execution_once(entry.execution_id, std::string(kCurrentTurnEnded),
                                              cancelled ? "cancelled" : "session_error");
    co_await std::move(failing);
  }
  auto workers = native_liveness::transport_workers(entry.transport.get());
  if (!workers.empty()) {
    native_liveness::FrameSender send = [&runner](Value frame) -> asio::awaitable<std::expected<void, std::string>> {
      auto sending = runner.send(std::move(frame));
      co_await std::move(sending);
      co_return std::expected<void, std::string>{};
    };
    auto reporting = native_liveness::report_teardown(send, entry.cli_session_id, std::move(workers));
    co_await std::move(reporting);
  }
  if (entry.transport) entry.transport->interrupt();
  if (entry.child) {
    auto killing = entry.child->kill_process_tree();
    co_await std::move(killing);
  }
  if (purge_storage) {
    if (auto target = purge_target(entry)) {
      auto purging = runner.purge_runtime_storage(target->first, target->second);
      co_await std::move(purging);
    }
  }
  if (entry.release_storage) {
    auto release = std::move(entry.release_storage);
    try {
      auto releasing = release();
      co_await std::move(releasing);
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "Runtime {} storage release failed: {}", entry.key, e.what());
    }
  }
}

}  // namespace app_lib::companion_core::cli_runner::close_coordinator
