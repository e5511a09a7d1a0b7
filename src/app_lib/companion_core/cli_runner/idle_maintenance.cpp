#include "app_lib/companion_core/cli_runner/idle_maintenance.hpp"

#include <limits>

#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/close_coordinator.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "app_lib/companion_core/cli_runner/compaction_report.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/idle_reclaim.hpp"
#include "app_lib/companion_core/cli_runner/prompt_delivery.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"

namespace app_lib::companion_core::cli_runner::idle_maintenance {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPending = "_korvel_auto_compaction_pending";
constexpr std::string_view kScheduled = "_korvel_auto_compaction_scheduled";
constexpr std::string_view kTimer = "_korvel_auto_compaction_timer";
constexpr std::string_view kRunning = "_korvel_auto_compaction_running";
constexpr std::string_view kClaudeCapable = "_korvel_claude_compact_capable";
constexpr std::string_view kClaudeGeneration = "_korvel_claude_compact_generation";
constexpr std::string_view kClaudeBoundary = "_korvel_claude_compact_boundary";

bool flag(const Value& metadata, std::string_view key) {
  if (!metadata.is_object()) return false;
  auto it = metadata.find(key);
  return it != metadata.end() && *it == true;
}

std::optional<std::string> text(const Value& metadata, std::string_view key) {
  if (!metadata.is_object()) return std::nullopt;
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Value& object_of(Value& metadata) {
  if (!metadata.is_object()) metadata = Value::object();
  return metadata;
}

std::string fresh_uuid() {
  if (auto id = base::text::random_uuid()) return id->canonical();
  return IdentityGeneration::random().to_text();
}

bool is_prewarm_id(std::string_view id) { return id.size() >= 8 && id.starts_with("prewarm-"); }

bool eligible(const RuntimeEntry& entry) {
  return !idle_reclaim::native_subagents_active(entry.metadata) && entry.idle && entry.queue.empty() && !entry.close;
}

// The entry of this registration whose timer is still `token`.
RuntimeEntry* timed_entry(RegistryTable& table, const std::string& key, IdentityGeneration generation,
                          const std::string& token) {
  RuntimeEntry* entry = runtime_registry::find_entry(table, key, generation);
  if (!entry || text(entry->metadata, kTimer) != token) return nullptr;
  return entry;
}

// How the compaction was started, and what to do once the registry lock is released.
struct Start {
  std::optional<ContextRetiredReason> retire;
  std::optional<std::string> error;
  std::optional<std::string> claude_generation;
  std::shared_ptr<prompt_delivery::ClaudeStdin> claude_stdin;
  std::optional<Value> compacting_frame;
  std::chrono::nanoseconds timeout = kDefaultTimeout;
};

// Under the registry lock: starts the compaction on the entry's transport. The Claude line is
// written by the caller after the lock is released.
asio::awaitable<void> start_on_transport(CliRunner& runner, RuntimeEntry& entry, Start& start) {
  auto* transport = entry.transport.get();
  const TransportKind kind = transport ? transport->kind() : TransportKind::ClaudeStream;
  const bool capable = kind != TransportKind::ClaudeStream || flag(entry.metadata, kClaudeCapable);
  if (auto reason = retire_reason_before_compaction(entry.metadata, capable)) {
    start.retire = reason;
    co_return;
  }
  entry.idle = false;
  entry.last_activity = runner.clock().now();
  if (kind == TransportKind::ClaudeStream) {
    start.claude_generation = new_claude_compaction_generation(entry.metadata);
    auto* session = prompt_delivery::claude_session_of(entry);
    if (!session || !session->stdin_pipe() || !session->stdin_pipe()->is_open()) {
      start.error = std::string(kNoNativeCompaction);
      co_return;
    }
    start.claude_stdin = session->stdin_pipe();
  } else if (kind == TransportKind::OpenCodeServer) {
    auto* handle = dynamic_cast<server_transport::OpenCodeNativeHandle*>(transport);
    if (!handle) {
      start.error = std::string(kNoNativeCompaction);
      co_return;
    }
    if (auto started = server_transport::start_compaction(*handle->core()); !started) {
      start.error = started.error();
      co_return;
    }
  } else {
    start.timeout = kCodexTimeout;
    auto* codex = dynamic_cast<codex_transport::CodexTransport*>(transport);
    if (!codex) {
      start.error = std::string(kNoNativeCompaction);
      co_return;
    }
    auto shared = codex->shared();
    if (shared->compaction_running.exchange(true)) {
      start.error = "Codex compaction is already active";
      co_return;
    }
    const std::uint64_t generation = shared->compaction_generation.fetch_add(1) + 1;
    const std::uint64_t request_id = shared->take_request_id();
    {
      auto locking = shared->compaction_ids_mutex.lock();
      auto ids = co_await std::move(locking);
      shared->compaction_request_ids.insert(request_id);
    }
    Value request{{"id", request_id},
                  {"jsonrpc", "2.0"},
                  {"method", "thread/compact/start"},
                  {"params", {{"threadId", shared->thread_id}}}};
    if (!shared->writer.push(std::move(request))) {
      {
        auto locking = shared->compaction_ids_mutex.lock();
        auto ids = co_await std::move(locking);
        shared->compaction_request_ids.erase(request_id);
      }
      shared->compaction_running.store(false);
      start.error = "send thread/compact/start: channel closed";
      co_return;
    }
    runner.spawn_background(codex_transport::watch_codex_compaction(shared, generation, request_id), kTarget);
  }
  if (!is_prewarm_id(entry.execution_id)) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(start.timeout).count();
    start.compacting_frame =
        context_compacting_frame(entry.execution_id, entry.cli_session_id, static_cast<std::uint64_t>(seconds));
  }
}

}  // namespace

std::string_view retired_reason_name(ContextRetiredReason reason) {
  switch (reason) {
    case ContextRetiredReason::CompactionFailed: return "compaction_failed";
    case ContextRetiredReason::CompactionLimit: return "compaction_limit";
    case ContextRetiredReason::CannotCompact: return "cannot_compact";
  }
  return "compaction_failed";
}

bool schedule_compaction_timer(Value& metadata) {
  if (!flag(metadata, kPending) || flag(metadata, kScheduled)) return false;
  Value& m = object_of(metadata);
  m[kScheduled] = true;
  m[kTimer] = fresh_uuid();
  return true;
}

std::optional<std::string> compaction_timer_token(const Value& metadata) { return text(metadata, kTimer); }

void cancel_scheduled_compaction(Value& metadata) {
  Value& m = object_of(metadata);
  m.erase(kScheduled);
  m[kTimer] = nullptr;
}

bool begin_compaction(Value& metadata) {
  Value& m = object_of(metadata);
  m.erase(kScheduled);
  if (!flag(m, kPending) || flag(m, kRunning)) return false;
  m.erase(kPending);
  m[kRunning] = true;
  return true;
}

std::optional<ContextRetiredReason> retire_reason_before_compaction(const Value& metadata, bool capable) {
  if (!capable) return ContextRetiredReason::CannotCompact;
  if (metadata.is_object()) {
    auto it = metadata.find("compaction_count");
    if (it != metadata.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
        it->get<std::uint64_t>() >= kCompactionLimit)
      return ContextRetiredReason::CompactionLimit;
  }
  return std::nullopt;
}

void clear_compaction_markers(Value& metadata) {
  compaction_report::mark_compacted(metadata);
  metadata.erase(kRunning);
  metadata.erase(kScheduled);
  metadata.erase(kPending);
}

std::string new_claude_compaction_generation(Value& metadata) {
  Value& m = object_of(metadata);
  std::string generation = fresh_uuid();
  m[kClaudeGeneration] = generation;
  m[kClaudeBoundary] = false;
  return generation;
}

bool claude_compaction_is_current(const Value& metadata, const std::string& generation) {
  return flag(metadata, kRunning) && text(metadata, kClaudeGeneration) == generation;
}

Value context_compacting_frame(std::string execution_id, std::string cli_session_id, std::uint64_t timeout_seconds) {
  return Value{{"type", "runtime.context_compacting"},
               {"data",
                {{"cli_session_id", std::move(cli_session_id)},
                 {"execution_id", std::move(execution_id)},
                 {"timeout_seconds", timeout_seconds}}}};
}

Value context_retired_frame(std::string execution_id, std::string cli_session_id, ContextRetiredReason reason) {
  return Value{{"type", "runtime.context_retired"},
               {"data",
                {{"cli_session_id", std::move(cli_session_id)},
                 {"execution_id", std::move(execution_id)},
                 {"reason", retired_reason_name(reason)}}}};
}

asio::awaitable<void> note_turn_for_idle_maintenance(std::shared_ptr<CliRunner> runner, std::string key,
                                                     IdentityGeneration generation) {
  std::optional<std::string> token;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
    if (!entry) co_return;
    if (eligible(*entry) && schedule_compaction_timer(entry->metadata))
      token = compaction_timer_token(entry->metadata);
  }
  if (!token) co_return;
  runner->spawn_background(run_idle_compaction(runner, key, generation, *token), kTarget);
}

asio::awaitable<void> run_idle_compaction(std::shared_ptr<CliRunner> runner, std::string key,
                                          IdentityGeneration generation, std::string token) {
  auto waiting = runner->clock().sleep_for(kScheduleWait);
  co_await std::move(waiting);
  Start start;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = timed_entry(*table, key, generation, token);
    if (!entry) co_return;
    if (!eligible(*entry)) {
      cancel_scheduled_compaction(entry->metadata);
      co_return;
    }
    if (!begin_compaction(entry->metadata)) co_return;
    auto starting = start_on_transport(*runner, *entry, start);
    co_await std::move(starting);
  }
  if (start.retire) {
    auto retiring = retire_idle_runtime(runner, key, generation, std::string(retired_reason_name(*start.retire)),
                                        *start.retire, token, std::nullopt);
    co_await std::move(retiring);
    co_return;
  }
  if (!start.error && start.claude_stdin) {
    const std::string line = Value{{"message", {{"content", kClaudeCompactMessage}, {"role", "user"}}},
                                   {"type", "user"}}.dump() + "\n";
    auto writing = start.claude_stdin->write_line(line);
    if (auto written = co_await std::move(writing); !written) start.error = written.error();
  }
  if (start.error) {
    auto retiring = retire_after_failed_compaction(runner, key, generation, *start.error);
    co_await std::move(retiring);
    base::log::warn(kTarget, "Idle native compaction failed for {}: {}", key, *start.error);
    co_return;
  }
  if (start.compacting_frame) {
    auto sending = runner->send(std::move(*start.compacting_frame));
    co_await std::move(sending);
  }
  base::log::info(kTarget, "Started idle native compaction for {}", key);
  const auto started = runner->clock().now();
  for (;;) {
    auto pausing = runner->clock().sleep_for(kWatchInterval);
    co_await std::move(pausing);
    {
      auto locking = runner->runtime_registry().lock();
      auto table = co_await std::move(locking);
      RuntimeEntry* entry = timed_entry(*table, key, generation, token);
      const bool running = entry && flag(entry->metadata, kRunning) &&
                           (!start.claude_generation ||
                            claude_compaction_is_current(entry->metadata, *start.claude_generation));
      if (!running) co_return;
    }
    if (runner->clock().now() - started >= start.timeout) {
      auto retiring = retire_idle_runtime(runner, key, generation, std::string(kIdleTimedOut),
                                          ContextRetiredReason::CompactionFailed, token, start.claude_generation);
      co_await std::move(retiring);
      co_return;
    }
  }
}

asio::awaitable<void> finish_idle_compaction(std::shared_ptr<CliRunner> runner, std::string key,
                                             IdentityGeneration generation, std::optional<std::string> failure) {
  if (failure) {
    auto retiring = retire_after_failed_compaction(runner, key, generation, std::move(*failure));
    co_await std::move(retiring);
    co_return;
  }
  std::optional<Value> frame;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
    if (!entry || entry->close || !flag(entry->metadata, kRunning)) co_return;
    clear_compaction_markers(entry->metadata);
    entry->last_activity = runner->clock().now();
    frame = compaction_report::context_compacted_frame(entry->execution_id, entry->cli_session_id, "idle");
  }
  auto sending = runner->send(std::move(*frame));
  co_await std::move(sending);
  base::log::info(kTarget, "Finished idle compaction for {}", key);
  for (;;) {
    auto refreshing = runner->after_turn_refresh(key, generation);
    auto outcome = co_await std::move(refreshing);
    using Kind = AfterTurnOutcome::Kind;
    if (outcome.kind == Kind::NowIdle) {
      auto noting = note_turn_for_idle_maintenance(runner, key, generation);
      co_await std::move(noting);
    } else if (outcome.kind == Kind::Retire) {
      auto closing = runner->close_after_turn(key, generation);
      co_await std::move(closing);
    } else if (outcome.kind == Kind::ActivationFailed) {
      base::log::error(kTarget, "queued identity activation failed for {}: {}", key, outcome.error);
      if (!outcome.execution_id.empty()) {
        // The terminal claim goes first, so this execution is never reported twice.
        auto failing = runner->fail_execution_once(outcome.execution_id, "Exact execution identity unavailable",
                                                   "identity_binding_failed");
        co_await std::move(failing);
      }
      continue;
    } else if (outcome.kind == Kind::DeliveryFailed) {
      auto failing = runner->fail_execution(key, generation, outcome.execution_id, "Transport error: " + outcome.error,
                                            "transport_error");
      co_await std::move(failing);
    }
    break;
  }
  runner->parked_starts().wake();
}

asio::awaitable<void> retire_idle_runtime(std::shared_ptr<CliRunner> runner, std::string key,
                                          IdentityGeneration generation, std::string detail,
                                          ContextRetiredReason reason, std::optional<std::string> token,
                                          std::optional<std::string> claude_generation) {
  std::optional<CloseTicket> ticket;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
    if (!entry || !flag(entry->metadata, kRunning) || entry->close) co_return;
    if (token) {
      if (text(entry->metadata, kTimer) != *token) co_return;
      if (claude_generation && !claude_compaction_is_current(entry->metadata, *claude_generation)) co_return;
    }
    entry->close = CloseTicket{fresh_uuid(), SessionCloseReason::CompactionRecovery};
    ticket = entry->close;
  }
  std::optional<Value> frame;
  std::size_t preserved = 0;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
    if (!entry) co_return;
    if (!is_prewarm_id(entry->execution_id))
      frame = context_retired_frame(entry->execution_id, entry->cli_session_id, reason);
    std::deque<QueuedTurn> turns = std::move(entry->queue);
    entry->queue.clear();
    auto starts = close_coordinator::queued_turns_to_deferred_starts(std::move(turns));
    // Registry, then the deferred-start queue (lock order). The unsent prompts go first, in their
    // order, ahead of the starts already waiting; an execution already waiting or whose start
    // claim went stale is not put back twice.
    auto queue_locking = runner->parked_starts().lock();
    auto queue = co_await std::move(queue_locking);
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
      if (deferred_dispatch::queue_holds_execution(*queue, it->first)) continue;
      if (runner->deferred_start_is_stale(it->second)) continue;
      queue->push_front(deferred_dispatch::deferred_runtime_key(std::move(it->second), key, generation));
      ++preserved;
    }
  }
  if (frame) {
    auto sending = runner->send(std::move(*frame));
    co_await std::move(sending);
  }
  auto closing = runner->run_claimed_close(key, *ticket);
  if (co_await std::move(closing)) {
    base::log::info(kTarget, "Retired idle runtime for {}; preserved unsent prompts: {} ({})", key, preserved,
                    detail);
  }
}

asio::awaitable<void> retire_after_failed_compaction(std::shared_ptr<CliRunner> runner, std::string key,
                                                     IdentityGeneration generation, std::string text) {
  auto retiring = retire_idle_runtime(std::move(runner), std::move(key), generation, std::move(text),
                                      ContextRetiredReason::CompactionFailed, std::nullopt, std::nullopt);
  co_await std::move(retiring);
}

}  // namespace app_lib::companion_core::cli_runner::idle_maintenance
