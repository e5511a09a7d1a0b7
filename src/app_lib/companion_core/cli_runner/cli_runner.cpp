#include "app_lib/companion_core/cli_runner/cli_runner.hpp"

#include "app_lib/companion_core/image_content/builder.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/clock.hpp"
#include "base/async/event.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/adapter_bridge_storage.hpp"
#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "app_lib/companion_core/cli_runner/close_coordinator.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/control_delivery.hpp"
#include "app_lib/companion_core/cli_runner/exact_close_checkpoint.hpp"
#include "app_lib/companion_core/cli_runner/idle_reclaim.hpp"
#include "app_lib/companion_core/cli_runner/native_controls.hpp"
#include "app_lib/companion_core/cli_runner/native_input.hpp"
#include "app_lib/companion_core/cli_runner/native_parent_recovery.hpp"
#include "app_lib/companion_core/cli_runner/native_permissions.hpp"
#include "app_lib/companion_core/cli_runner/native_worker_calls.hpp"
#include "app_lib/companion_core/cli_runner/pause.hpp"
#include "app_lib/companion_core/cli_runner/prompt_delivery.hpp"
#include "app_lib/companion_core/cli_runner/start_data.hpp"
#include "app_lib/companion_core/cli_runner/transcript_backfill.hpp"
#include "app_lib/companion_core/cli_runner/watchdog.hpp"
#include "app_lib/companion_core/execution_trace.hpp"
#include "app_lib/companion_core/question_broker.hpp"

namespace app_lib::companion_core::cli_runner {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kParallelCheckpoints = 4;

std::string runner_text(const Value& data, std::string_view key) {
  if (!data.is_object()) return {};
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> runner_opt_text(const Value& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool runner_flag(const Value& data, std::string_view key) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

bool runner_prewarm_id(std::string_view id) { return id.size() >= 8 && id.starts_with("prewarm-"); }

std::optional<std::uint64_t> runner_positive_whole(const Value& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() > 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

Value runner_accepted_frame(const StartContext& start) {
  return Value{{"type", "execution.accepted"},
               {"data",
                {{"execution_id", start.execution_id},
                 {"agent_key", start.agent_key},
                 {"cli_session_id", start.cli_session_id},
                 {"project_id", start.project_id}}}};
}

Value runner_queued_frame(const std::string& execution_id) {
  return Value{{"type", "execution.queued"}, {"data", {{"execution_id", execution_id}}}};
}

using RunnerPass = asio::awaitable<void> (CliRunner::*)();

// A pass now, then one every `period` (missed ticks follow at once), until stopped or the runner
// is gone; the runner is held only while a pass runs.
asio::awaitable<void> runner_periodic(std::weak_ptr<CliRunner> weak, base::async::StopToken token,
                                      std::chrono::nanoseconds period, RunnerPass pass) {
  base::async::Clock* clock = nullptr;
  if (auto self = weak.lock()) clock = &self->clock();
  if (!clock) co_return;
  auto next = clock->now();
  while (!token.stop_requested()) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      auto running = ((*self).*pass)();
      co_await std::move(running);
    }
    next += period;
    auto sleeping = clock->sleep_until(next);
    co_await std::move(sleeping);
  }
}

asio::awaitable<void> runner_stoppable(base::async::StopToken token, asio::awaitable<void> task) {
  auto racing = base::async::until_stopped(std::move(token), std::move(task));
  co_await std::move(racing);
}

}  // namespace

struct CliRunner::DormancyRound {
  std::mutex mutex;
  std::size_t next = 0;
  std::size_t left = 0;
  std::vector<background::IdleCheckpointCandidate> candidates;
  base::async::Event done;
};

asio::awaitable<std::string> refuse_ambiguous_native_session(RuntimeRegistry& registry, std::string session_id) {
  runtime_registry::NativeSessionMatch match;
  {
    auto locking = registry.lock();
    auto table = co_await std::move(locking);
    match = runtime_registry::find_by_native_session(*table, session_id);
  }
  if (match.kind == runtime_registry::NativeMatchKind::Unique) co_return match.key;
  if (match.kind == runtime_registry::NativeMatchKind::NotFound) co_return session_id;
  base::log::warn(kRunnerTarget, "Refusing ambiguous native session lookup: {}", session_id);
  co_return std::string();
}

// --- construction ---

std::shared_ptr<CliRunner> CliRunner::create(CliRunnerOptions options) {
  auto runner = std::shared_ptr<CliRunner>(new CliRunner(std::move(options)));
  // OpenCode's own permission prompts cannot be shown: they are refused and reported.
  native_permissions::install_opencode_permission_rejecter();
  std::weak_ptr<CliRunner> weak = runner;
  runner->parked_.set_waker([weak] {
    if (auto self = weak.lock()) self->wake_dispatcher();
  });
  return runner;
}

CliRunner::CliRunner(CliRunnerOptions options)
    : options_(std::move(options)),
      registry_(std::make_shared<RuntimeRegistry>()),
      outbound_(std::make_shared<OutboundQueue>()) {
  broker_ = options_.broker ? options_.broker : question_broker::QuestionBroker::create(options_.clock);
  if (options_.executor) {
    registry_->set_spawner([ex = options_.executor](asio::awaitable<void> task) {
      base::async::spawn(ex, std::move(task), kRunnerTarget);
    });
  }
}

CliRunner::~CliRunner() {
  background_stop_.request_stop();
  parked_.set_waker(nullptr);
}

base::async::Clock& CliRunner::clock() const {
  return options_.clock ? *options_.clock : base::async::real_clock();
}

asio::any_io_executor CliRunner::executor() {
  if (options_.executor) return options_.executor;
  return base::async::default_runtime().executor();
}

void CliRunner::spawn_task(asio::awaitable<void> task, std::string_view target) {
  base::async::spawn(executor(), std::move(task), target);
}

asio::awaitable<void> CliRunner::send(Value frame) {
  post(std::move(frame));
  auto flushing = flush();
  co_await std::move(flushing);
}

void CliRunner::post(Value frame) {
  std::lock_guard lock(outbound_->mutex);
  outbound_->items.push_back(OutboundQueue::Item{std::move(frame), 0, {}});
}

OutboundSlot CliRunner::reserve_outbound(const std::string& execution_id) {
  std::lock_guard lock(outbound_->mutex);
  const std::uint64_t id = outbound_->next_slot++;
  outbound_->items.push_back(OutboundQueue::Item{std::nullopt, id, execution_id});
  return OutboundSlot(outbound_, id);
}

namespace {

std::string_view frame_execution_id(const Value& frame) {
  if (!frame.is_object()) return {};
  auto data = frame.find("data");
  if (data == frame.end() || !data->is_object()) return {};
  auto id = data->find("execution_id");
  if (id == data->end() || !id->is_string()) return {};
  return id->get_ref<const std::string&>();
}

}  // namespace

std::optional<Value> OutboundQueue::take_ready() {
  std::vector<std::string_view> held;
  for (auto it = items.begin(); it != items.end();) {
    if (it->slot != 0) {
      held.push_back(it->execution_id);
      ++it;
      continue;
    }
    if (!it->frame) {
      it = items.erase(it);
      continue;
    }
    const std::string_view id = frame_execution_id(*it->frame);
    if (!id.empty() && std::find(held.begin(), held.end(), id) != held.end()) {
      ++it;
      continue;
    }
    Value frame = std::move(*it->frame);
    items.erase(it);
    return frame;
  }
  return std::nullopt;
}

OutboundSlot& OutboundSlot::operator=(OutboundSlot&& other) noexcept {
  if (this != &other) {
    drop();
    queue_ = std::move(other.queue_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void OutboundSlot::resolve(std::optional<Value> frame) {
  if (id_ == 0 || !queue_) return;
  std::lock_guard lock(queue_->mutex);
  for (auto& item : queue_->items) {
    if (item.slot != id_) continue;
    item.frame = std::move(frame);
    item.slot = 0;
    break;
  }
  id_ = 0;
}

asio::awaitable<void> CliRunner::flush() {
  // One writer at a time: whoever holds the writer lock writes the queue in order, so a frame
  // queued earlier (by anyone) always reaches the service first.
  auto locking = writer_.lock();
  auto writer = co_await std::move(locking);
  for (;;) {
    std::optional<Value> frame;
    {
      std::lock_guard lock(outbound_->mutex);
      frame = outbound_->take_ready();
    }
    if (!frame) break;
    if (!options_.send) continue;
    try {
      auto sending = options_.send(std::move(*frame));
      co_await std::move(sending);
    } catch (const std::exception& e) {
      base::log::debug(kRunnerTarget, "frame not sent: {}", e.what());
    }
  }
}

asio::awaitable<bool> CliRunner::send_terminal(const std::string& execution_id, Value frame) {
  bool granted = false;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    granted = runtime_registry::claim_session_once(*table, execution_id);
  }
  if (!granted) co_return false;
  auto sending = send(std::move(frame));
  co_await std::move(sending);
  co_return true;
}

asio::awaitable<bool> CliRunner::fail_execution_once(const std::string& execution_id, std::string error,
                                                     std::string error_kind) {
  auto frame = lifecycle::build_execution_failed_frame(execution_id, std::move(error), std::move(error_kind));
  auto sending = send_terminal(execution_id, std::move(frame));
  co_return co_await std::move(sending);
}

bool CliRunner::is_current_start_claim(const StartClaim& claim) const {
  if (shutting_down_.load()) return false;
  return claim.registered();
}

void CliRunner::remember_recent_key(const std::string& execution_id) { recent_.remember(execution_id, clock().now()); }

bool CliRunner::is_cancelled_execution(const std::string& execution_id) {
  return recent_.contains(execution_id, clock().now());
}

void CliRunner::wake_dispatcher() {
  std::shared_ptr<base::async::Event> event;
  {
    std::lock_guard lock(wake_mutex_);
    wake_pending_ = true;
    event = std::move(wake_);
  }
  if (event) event->set();
}

// --- admission ---

asio::awaitable<void> CliRunner::refuse_start(const StartContext& start, std::string error_kind, std::string error) {
  if (start.is_prewarm) {
    Value adapter = start.data.is_object() && start.data.contains("adapter_type") ? start.data["adapter_type"] : Value();
    trace_session_latency(lifecycle::kPrewarmSkipped,
                          Value{{"reason", error_kind}, {"execution_id", start.execution_id}, {"adapter_type", adapter}});
    co_return;
  }
  execution_trace::finish(start.execution_id, "failed");
  auto failing = fail_execution_once(start.execution_id, std::move(error), std::move(error_kind));
  co_await std::move(failing);
}

asio::awaitable<std::optional<Value>> CliRunner::live_reply(const std::string& execution_id) {
  auto locking = registry_->lock();
  auto table = co_await std::move(locking);
  for (const auto& [key, entry] : table->entries) {
    if (entry.has_execution(execution_id))
      co_return build_accepted_frame(entry.metadata, execution_id, entry.cli_session_id);
  }
  co_return std::nullopt;
}

asio::awaitable<void> CliRunner::handle_execution_start(Value data) {
  StartContext start;
  // 1. Normalise.
  if (data.is_object()) {
    if (auto it = data.find("space_id"); it != data.end()) {
      Value space = std::move(*it);
      data.erase("space_id");
      if (!space.is_null()) data["_korvel_legacy_space_id"] = std::move(space);
    }
    start.from_pending = runner_flag(data, "_korvel_from_pending_dispatch");
    data.erase("_korvel_from_pending_dispatch");
  }
  // 2. The dispatching mark of a released parked start (held until its storage key's lock is
  // held) and the session's start count (held for the life of the handler).
  std::optional<KeyMark> dispatch_mark;
  if (start.from_pending) {
    if (auto key = runner_opt_text(data, "runtime_storage_key")) dispatch_mark.emplace(adopt_mark(dispatching_, *key));
  }
  auto session_hold = hold_session_start(session_starts_, data);
  // 3.
  start.execution_id = runner_text(data, "execution_id");
  execution_trace::checkpoint(start.execution_id, "runner_started");
  if (start.execution_id.empty()) {
    base::log::warn(kRunnerTarget, "execution.start missing execution_id");
    co_return;
  }
  const std::string& id = start.execution_id;
  // 4, 5.
  if (data.is_object() && data.contains("task_worker")) {
    auto failing = fail_execution_once(id, "Legacy task workers are retired; use provider-native subagents",
                                       "capability_denied");
    co_await std::move(failing);
    co_return;
  }
  if (shutting_down_.load()) {
    auto failing = fail_execution_once(id, "Companion is shutting down", "session_error");
    co_await std::move(failing);
    co_return;
  }
  // 6. A claim handed to this start (a stale session's retry) ends with it.
  if (is_cancelled_execution(id)) {
    base::log::info(kRunnerTarget, "Ignoring late replay of cancelled execution {}", id);
    if (auto token = parse_start_claim_token(data)) drop_claim(claims_, id, *token);
    co_return;
  }
  // 7.
  if (auto delivered = deliveries_.find(id)) {
    const Value reply_data = carry_resume_fallback(data, *delivered);
    auto sending = send(build_accepted_frame(reply_data, id, runner_text((*delivered)["data"], "cli_session_id")));
    co_await std::move(sending);
    // The delivery receipt again, unchanged, so a service that lost it learns the prompt arrived.
    auto resending = send(std::move(*delivered));
    co_await std::move(resending);
    co_return;
  }
  // 8, 9.
  const auto given = parse_start_claim_token(data);
  if (data.is_object()) data.erase(std::string(kStartClaimTokenKey));
  start.token_given = given.has_value();
  if (auto granted = claim_start(claims_, id, given)) start.claim.emplace(std::move(*granted));
  if (!start.claim) {
    base::log::info(kRunnerTarget, "Ignoring cancelled or duplicate start for {}", id);
    if (given) co_return;
    auto replying = live_reply(id);
    auto reply = co_await std::move(replying);
    if (reply) {
      auto sending = send(std::move(*reply));
      co_await std::move(sending);
    }
    co_return;
  }
  // 10.
  if (auto refused = check_local_directories(data)) {
    base::log::warn(kRunnerTarget, "Refused execution {}: {}", id, *refused);
    if (!runner_flag(data, "is_prewarm")) {
      auto failing = fail_execution_once(id, *refused, "capability_denied");
      co_await std::move(failing);
    }
    co_return;
  }
  // 11.
  auto key_locking = storage_locks_.lock(data);
  auto key_guard = co_await std::move(key_locking);
  // No start of this key can overtake this one now: a later start of the key waits for the lock
  // and then starts behind it instead of being parked for the whole of this start.
  dispatch_mark.reset();
  // 12.
  if (!start.from_pending) {
    auto checking = storage_key_is_busy(data);
    const bool pending_ahead = co_await std::move(checking);
    if (pending_ahead) {
      start.claim->stamp(data);
      auto accepting = send(build_accepted_frame(data, id, runner_text(data, "cli_session_id")));
      co_await std::move(accepting);
      auto parking = park_deferred_start(data);
      co_await std::move(parking);
      auto queueing = send(runner_queued_frame(id));
      co_await std::move(queueing);
      wake_dispatcher();
      co_return;
    }
  }
  // 13.
  start.started = clock().now();
  start.is_prewarm = runner_flag(data, "is_prewarm");
  if (options_.service_credentials) std::tie(start.api_url, start.account_token) = options_.service_credentials();
  // 14.
  if (!is_current_start_claim(*start.claim)) co_return;
  // 15.
  if (!start.token_given) {
    auto replying = live_reply(id);
    auto reply = co_await std::move(replying);
    if (reply) {
      base::log::info(kRunnerTarget, "Ignoring replay of owned execution {}", id);
      auto sending = send(std::move(*reply));
      co_await std::move(sending);
      co_return;
    }
  }
  // 16.
  if (auto agent = runner_opt_text(data, "agent_key")) start.agent_key = *agent;
  start.project_id = runner_text(data, "project_id");
  start.cli_session_id = runner_text(data, "cli_session_id");
  start.project_agent_id = runner_opt_text(data, "project_agent_id");
  start.timeout_seconds = runner_positive_whole(data, "timeout");
  start.adapter_type = runner_text(data, "adapter_type");
  start.data = std::move(data);
  auto running = admitted_start(std::move(start));
  co_await std::move(running);
}

asio::awaitable<void> CliRunner::retry_stale_start(Value payload) {
  const std::string id = runner_text(payload, "execution_id");
  if (!id.empty() && payload.is_object()) {
    deliveries_.forget(id);
    if (auto token = hand_over_claim(claims_, id)) payload[std::string(kStartClaimTokenKey)] = token->canonical();
  }
  auto starting = handle_execution_start(std::move(payload));
  co_await std::move(starting);
}

asio::awaitable<void> CliRunner::admitted_start(StartContext start) {
  auto it = options_.launchers.find(start.adapter_type);
  if (it == options_.launchers.end() || !it->second) {
    const std::string kind = start.adapter_type.empty() ? std::string("unknown") : start.adapter_type;
    base::log::warn(kRunnerTarget, "No launcher for adapter {} (execution {})", kind, start.execution_id);
    auto refusing = refuse_start(start, "spawn_failed",
                                 "This Korvel build cannot start " + kind + " agents yet, so the agent did not start.");
    co_await std::move(refusing);
    co_return;
  }
  auto launching = it->second(shared_from_this(), start);
  co_await std::move(launching);
}

// --- capacity ---

asio::awaitable<std::size_t> CliRunner::occupied_runtime_slots() {
  auto locking = registry_->lock();
  auto table = co_await std::move(locking);
  co_return table->entries.size() + table->reservations.size();
}

asio::awaitable<void> CliRunner::queue_at_capacity(StartContext& start, std::size_t occupied, std::uint32_t limit,
                                                   bool race) {
  auto accepting = send(runner_accepted_frame(start));
  co_await std::move(accepting);
  if (!start.claim || !is_current_start_claim(*start.claim)) co_return;
  start.claim->stamp(start.data);
  auto parking = park_deferred_start(start.data);
  const std::size_t pending = co_await std::move(parking);
  execution_trace::checkpoint(start.execution_id, "execution_accepted_capacity_queued");
  auto queueing = send(runner_queued_frame(start.execution_id));
  co_await std::move(queueing);
  if (race) {
    base::log::info(kRunnerTarget, "Execution {} queued after capacity reservation race (pending={})",
                    start.execution_id, pending);
  } else {
    base::log::info(kRunnerTarget, "Execution {} queued (at capacity: {}/{}, pending={})", start.execution_id, occupied,
                    limit, pending);
  }
}

asio::awaitable<CapacityAdmission> CliRunner::admit_capacity(StartContext& start) {
  CapacityAdmission out;
  std::size_t occupied = 0;
  std::uint32_t limit = 1;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    occupied = table->entries.size() + table->reservations.size();
    limit = table->capacity;
  }
  if (occupied >= limit) {
    auto reclaiming = reclaim_idle_session(start.is_prewarm);
    if (co_await std::move(reclaiming)) {
      auto counting = occupied_runtime_slots();
      occupied = co_await std::move(counting);
    }
  }
  if (occupied >= limit) {
    if (start.is_prewarm || !start.claim || !is_current_start_claim(*start.claim)) co_return out;
    auto queueing = queue_at_capacity(start, occupied, limit, false);
    co_await std::move(queueing);
    co_return out;
  }
  out.identity = runtime_registry::storage_identity_of(start.data, start.cli_session_id);
  std::expected<CapacityReservation, std::string> reserved = std::unexpected(std::string());
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    reserved = runtime_registry::reserve_capacity(*registry_, *table, out.identity);
  }
  if (reserved) {
    out.reservation.emplace(std::move(*reserved));
    co_return out;
  }
  if (reserved.error() == runtime_registry::kCapacityFull) {
    if (start.is_prewarm) co_return out;
    auto queueing = queue_at_capacity(start, occupied, limit, true);
    co_await std::move(queueing);
    co_return out;
  }
  base::log::warn(kRunnerTarget, "Refusing colliding runtime identity: {}", reserved.error());
  auto refusing = refuse_start(start, "identity_collision", reserved.error());
  co_await std::move(refusing);
  co_return out;
}

asio::awaitable<bool> CliRunner::reclaim_idle_session(bool prewarm_only) {
  auto reclaiming = idle_reclaim::reclaim_idle_session(shared_from_this(), prewarm_only);
  co_return co_await std::move(reclaiming);
}

bool CliRunner::deferred_start_is_stale(const Value& data) const {
  auto token = parse_start_claim_token(data);
  if (!token) return false;
  const std::string id = runner_text(data, "execution_id");
  std::lock_guard lock(claims_->mutex);
  auto it = claims_->claims.find(id);
  return it == claims_->claims.end() || it->second != *token;
}

asio::awaitable<std::size_t> CliRunner::park_deferred_start(Value data) {
  auto locking = parked_.lock();
  auto queue = co_await std::move(locking);
  const std::string id = runner_text(data, "execution_id");
  if (auto token = parse_start_claim_token(data)) {
    std::lock_guard lock(claims_->mutex);  // inside the queue's lock (lock order)
    auto it = claims_->claims.find(id);
    if (it == claims_->claims.end() || it->second != *token) co_return queue->size();
  }
  if (!id.empty() && deferred_dispatch::queue_holds_execution(*queue, id)) co_return queue->size();
  queue->push_back(std::move(data));
  co_return queue->size();
}

asio::awaitable<std::size_t> CliRunner::park_or_accept(RuntimeRegistry::Locked registry, const std::string& key,
                                                       IdentityGeneration generation, StartContext& start) {
  // The accepted frame is queued under the registry lock and written once it is released.
  post(runner_accepted_frame(start));
  if (!start.claim || !is_current_start_claim(*start.claim)) {
    registry.guard.unlock();
    auto flushing = flush();
    co_await std::move(flushing);
    co_return 0;
  }
  Value data = std::move(start.data);
  start.claim->stamp(data);
  data = deferred_dispatch::deferred_runtime_key(std::move(data), key, generation);
  std::size_t count = 0;
  {
    auto locking = parked_.lock();
    auto queue = co_await std::move(locking);
    if (!deferred_dispatch::queue_holds_execution(*queue, start.execution_id)) queue->push_back(std::move(data));
    count = queue->size();
  }
  registry.guard.unlock();
  auto queueing = send(runner_queued_frame(start.execution_id));
  co_await std::move(queueing);
  co_return count;
}

// --- start bookkeeping ---

asio::awaitable<bool> CliRunner::storage_key_is_busy(const Value& data) {
  auto key = runner_opt_text(data, "runtime_storage_key");
  if (!key) co_return false;
  auto locking = parked_.lock();
  auto queue = co_await std::move(locking);
  if (deferred_dispatch::queue_holds_storage_key(*queue, *key)) co_return true;
  co_return key_set_contains(*dispatching_, *key);  // inside the queue's lock (lock order)
}

asio::awaitable<void> CliRunner::send_starting_status(std::string execution_id, std::string agent_key) {
  auto sending = send(build_running_status_frame(execution_id, agent_key));
  co_await std::move(sending);
  execution_trace::checkpoint(execution_id, "lumo_execution_starting_status");
}

asio::awaitable<void> CliRunner::announce_prewarm_ready(Value data, std::string cli_session_id,
                                                        std::uint64_t elapsed_ms) {
  Value fields{{"cli_session_id", cli_session_id}, {"elapsed_ms", elapsed_ms}};
  for (std::string_view key : {"project_id", "agent_key", "adapter_type", "model", "startup_profile"}) {
    const bool has = data.is_object() && data.contains(key);
    fields[std::string(key)] = has ? data[std::string(key)] : Value();
  }
  trace_session_latency("companion.prewarm.ready", std::move(fields));
  if (runner_flag(data, "prewarm_resume")) co_return;
  auto sending = send(prewarm_receipt::build_prewarmed_frame(data, cli_session_id));
  co_await std::move(sending);
}

asio::awaitable<std::optional<LivePrewarm>> CliRunner::find_live_prewarm_runtime(std::string prewarm_key) {
  auto locking = registry_->lock();
  auto table = co_await std::move(locking);
  for (auto& [key, entry] : table->entries) {
    const bool alive = !entry.child || entry.child->alive();
    if (!alive || !entry.is_prewarm() || entry.prewarm_key != prewarm_key || entry.close) continue;
    entry.last_activity = clock().now();
    co_return LivePrewarm{entry.cli_session_id, entry.metadata};
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Value>> CliRunner::prepare_attachments(AttachmentBuilder build,
                                                                    std::string execution_id) {
  std::expected<Value, std::string> content = std::unexpected(std::string("attachments could not be prepared"));
  if (build) {
    auto building = build();
    content = co_await std::move(building);
  }
  if (content) co_return std::move(*content);
  auto failing = fail_execution_once(execution_id, content.error(), "attachment_error");
  co_await std::move(failing);
  co_return std::nullopt;
}

// --- the end of a turn ---

asio::awaitable<AfterTurnOutcome> CliRunner::after_turn_refresh(std::string key, IdentityGeneration generation) {
  AfterTurnOutcome out;
  QueuedTurn next;
  std::shared_ptr<RuntimeTransport> transport;
  std::string bound_execution;
  std::string session_id;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
    if (!entry || entry->close) co_return out;
    if (entry->retire_after_turn && (entry->queue.empty() || !entry->queue.front().delivery_id)) {
      out.kind = AfterTurnOutcome::Kind::Retire;
      co_return out;
    }
    if (entry->queue.empty()) {
      entry->idle = true;
      table->claimed.erase(entry->execution_id);
      out.kind = AfterTurnOutcome::Kind::NowIdle;
      table.guard.unlock();
      wake_dispatcher();  // a start parked behind this turn can run now
      co_return out;
    }
    next = entry->queue.front();
    const auto now = clock().now();
    auto activated = runtime_registry::activate_queued_turn(*table, key, generation, &next, now);
    entry = runtime_registry::find_entry(*table, key, generation);
    if (entry && !entry->queue.empty()) entry->queue.pop_front();
    if (!activated) {
      out.kind = AfterTurnOutcome::Kind::ActivationFailed;
      out.execution_id = next.execution_id.value_or(std::string());
      out.error = activated.error();
      co_return out;
    }
    if (!entry) co_return out;
    // The runtime is bound to the next turn and running before the lock is released, so every
    // other task sees that turn as the runtime's; the delivery itself happens outside the lock.
    entry->idle = false;
    entry->turn_started = now;
    transport = entry->transport;
    bound_execution = entry->execution_id;
    session_id = entry->cli_session_id;
  }
  std::expected<void, std::string> delivery;
  // The delivery report's place is held before the agent has the prompt, so the answer's frames
  // cannot reach the service ahead of it.
  OutboundSlot report = reserve_outbound(next.execution_id.value_or(std::string()));
  if (!next.delivery_id) {  // a follow-up written into the last turn is with the agent already
    if (!transport) {
      delivery = std::unexpected(std::string("runtime has no transport"));
    } else {
      auto delivering = transport->deliver_turn(next.agent_prompt);
      delivery = co_await std::move(delivering);
    }
  }
  if (!delivery) {
    report.drop();
    auto flushing = flush();
    co_await std::move(flushing);
    out.kind = AfterTurnOutcome::Kind::DeliveryFailed;
    out.execution_id = bound_execution;
    out.error = delivery.error();
    co_return out;
  }
  out.kind = AfterTurnOutcome::Kind::NextTurnStarted;
  if (next.start_payload && next.execution_id)
    report.fill(deliveries_.record(*next.start_payload, *next.execution_id, session_id));
  report.drop();
  auto flushing = flush();
  co_await std::move(flushing);
  co_return out;
}

asio::awaitable<void> CliRunner::close_after_turn(std::string key, IdentityGeneration generation) {
  std::optional<CloseTicket> ticket;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
    if (!entry || entry->close) co_return;
    entry->close = CloseTicket{IdentityGeneration::random().to_text(), SessionCloseReason::ProjectRestart};
    ticket = entry->close;
  }
  auto closing = run_claimed_close(std::move(key), std::move(*ticket));
  co_await std::move(closing);
}

asio::awaitable<void> CliRunner::fail_execution(std::string key, IdentityGeneration generation,
                                                std::string execution_id, std::string error, std::string error_kind) {
  std::optional<CloseTicket> ticket;
  bool report = false;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    // The terminal claim is taken before the close, so the close's own "turn ended" report
    // cannot take this execution's place.
    report = runtime_registry::claim_session_once(*table, execution_id);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
    if (entry && !entry->close) {
      entry->close = CloseTicket{IdentityGeneration::random().to_text(), SessionCloseReason::TransportFailure};
      ticket = entry->close;
    }
  }
  if (ticket) {
    auto closing = run_claimed_close(key, *ticket);
    co_await std::move(closing);
  }
  if (!report) co_return;
  auto sending = send(lifecycle::build_execution_failed_frame(execution_id, std::move(error), std::move(error_kind)));
  co_await std::move(sending);
}

asio::awaitable<void> CliRunner::kill_session_after_transport_error(std::string key, std::string entry_id,
                                                                    std::string execution_id, std::string error) {
  std::optional<IdentityGeneration> generation;
  bool report = false;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    // The claim comes first, so the close's own "turn ended" report cannot take its place.
    report = runtime_registry::claim_session_once(*table, execution_id);
    auto it = table->entries.find(key);
    if (it != table->entries.end() && it->second.entry_id == entry_id) generation = it->second.generation;
  }
  if (generation) {
    auto stopping = stop_runtime_generation(key, *generation, SessionCloseReason::TransportFailure);
    co_await std::move(stopping);
  }
  if (report) {
    execution_trace::finish(execution_id, "failed");
    auto sending = send(lifecycle::build_execution_failed_frame(execution_id, error, "transport_error"));
    co_await std::move(sending);
  }
  base::log::error(kRunnerTarget, "Session {} killed after transport error for {}: {}", key, execution_id, error);
}

asio::awaitable<bool> CliRunner::inject_or_queue(std::string session_id, Value content) {
  if (shutting_down_.load()) co_return false;
  auto resolving = refuse_ambiguous_native_session(*registry_, session_id);
  const std::string key = co_await std::move(resolving);
  if (shutting_down_.load()) co_return false;
  std::shared_ptr<RuntimeTransport> transport;
  std::string entry_id;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    auto it = table->entries.find(key);
    if (it == table->entries.end()) {
      base::log::info(kRunnerTarget, "inject_or_queue: session {} not found", key);
      co_return false;
    }
    RuntimeEntry& entry = it->second;
    base::log::info(kRunnerTarget, "inject_or_queue: found session {} (project={}, state={})", key, entry.project_id,
                    entry.idle ? "Idle" : "Busy");
    if (entry.close || (entry.child && !entry.child->alive())) {
      base::log::info(kRunnerTarget, "inject_or_queue: session {} process dead", key);
      co_return false;
    }
    if (!entry.idle) {
      QueuedTurn follow_up;
      follow_up.agent_prompt = std::move(content);
      native_input::enqueue_follow_up(entry, std::move(follow_up));
      co_return true;
    }
    // Busy from here on, so no other task takes the runtime before the prompt is in. The
    // runtime's last execution has ended already: its terminal claim is taken again, so the
    // relayed turn never reports a second end for it.
    if (!entry.execution_id.empty()) table->claimed.insert(entry.execution_id);
    entry.idle = false;
    entry.last_activity = entry.turn_started = clock().now();
    transport = entry.transport;
    entry_id = entry.entry_id;
  }
  std::expected<void, std::string> delivered = std::unexpected(std::string(prompt_delivery::kStdinUnavailable));
  if (transport) {
    auto delivering = transport->deliver_turn(std::move(content));
    delivered = co_await std::move(delivering);
  }
  if (delivered) co_return true;
  // The runtime's last execution has already ended: the failure is the caller's to report, and
  // no second terminal frame goes out for that execution.
  base::log::error(kRunnerTarget, "Session {} killed after transport error for a relayed prompt: {}", key,
                   delivered.error());
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    auto it = table->entries.find(key);
    if (it != table->entries.end() && it->second.entry_id == entry_id) it->second.idle = true;
  }
  auto stopping = stop_runtime(key, entry_id, SessionCloseReason::TransportFailure);
  co_await std::move(stopping);
  co_return false;
}

// --- closing runtimes ---

asio::awaitable<void> CliRunner::stop_runtime_generation(std::string key, IdentityGeneration generation,
                                                         SessionCloseReason reason) {
  std::optional<CloseTicket> ticket;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
    if (!entry) co_return;
    const std::string execution = entry->execution_id;
    if (entry->close) {
      const auto held = entry->close->reason;
      const bool waits = (reason == SessionCloseReason::Cancel || reason == SessionCloseReason::RuntimeStop) &&
                         (held == SessionCloseReason::Dormancy || held == SessionCloseReason::Checkpoint);
      if (waits) entry->stop_after_release = true;
      table.guard.unlock();
      if (waits) {
        base::log::info(kLifecycleTarget, "Runtime {} {} waits for its {} claim and closes when it releases (execution {})",
                        key, close_reason_name(reason), close_reason_name(held), execution);
      } else {
        base::log::warn(kLifecycleTarget, "Runtime {} {} close gave up: {} claim is held (execution {})", key,
                        close_reason_name(reason), close_reason_name(held), execution);
      }
      co_return;
    }
    entry->close = CloseTicket{IdentityGeneration::random().to_text(), reason};
    ticket = entry->close;
  }
  auto closing = run_claimed_close(std::move(key), std::move(*ticket));
  co_await std::move(closing);
}

asio::awaitable<bool> CliRunner::run_claimed_close(std::string key, CloseTicket ticket, bool purge_storage) {
  auto running = close_coordinator::run_claimed_close(shared_from_this(), std::move(key), std::move(ticket),
                                                      std::nullopt, purge_storage);
  co_return co_await std::move(running);
}

asio::awaitable<void> CliRunner::retire_runtime_entry(RuntimeEntry entry, SessionCloseReason reason) {
  const std::string key = entry.key;
  auto tearing = close_coordinator::tear_down_runtime(*this, std::move(entry), false);
  co_await std::move(tearing);
  base::log::info(kLifecycleTarget, "Runtime {} closed ({})", key, close_reason_name(reason));
}

asio::awaitable<void> CliRunner::purge_runtime_storage(std::string adapter_type, base::text::Uuid key) {
  if (options_.purge_storage) {
    auto purging = options_.purge_storage(std::move(adapter_type), key);
    co_await std::move(purging);
    co_return;
  }
  auto purging = adapter_bridge_storage::purge_runtime_storage(std::move(adapter_type), key, false);
  co_await std::move(purging);
}

asio::awaitable<bool> CliRunner::stop_runtime(std::string key, std::string entry_id, SessionCloseReason reason) {
  std::optional<IdentityGeneration> generation;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    auto it = table->entries.find(key);
    if (it != table->entries.end() && it->second.entry_id == entry_id) generation = it->second.generation;
  }
  if (!generation) co_return false;
  auto stopping = stop_runtime_generation(std::move(key), *generation, reason);
  co_await std::move(stopping);
  co_return true;
}

asio::awaitable<void> CliRunner::discard_prewarm_session(std::string cli_session_id) {
  auto discarding = idle_reclaim::discard_prewarm_session(shared_from_this(), std::move(cli_session_id));
  co_await std::move(discarding);
}

asio::awaitable<void> CliRunner::stop_server_runtimes_for_credentials() {
  std::vector<std::pair<std::string, IdentityGeneration>> servers;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    for (const auto& [key, entry] : table->entries) {
      if (entry.transport && entry.transport->kind() == TransportKind::OpenCodeServer)
        servers.emplace_back(key, entry.generation);
    }
  }
  if (servers.empty()) co_return;
  base::log::info(kRunnerTarget, "managed credentials changed \u2014 stopping {} opencode server session(s)",
                  servers.size());
  for (auto& [key, generation] : servers) {
    auto stopping = stop_runtime_generation(key, generation, SessionCloseReason::CredentialsChanged);
    co_await std::move(stopping);
  }
}

asio::awaitable<void> CliRunner::stop_managed_opencode_sessions() {
  auto stopping = stop_server_runtimes_for_credentials();
  co_await std::move(stopping);
}

asio::awaitable<void> CliRunner::stop_bridge() {
  if (!options_.stop_bridge) co_return;
  auto stopping = options_.stop_bridge();
  co_await std::move(stopping);
}

// --- cancel ---

asio::awaitable<CancelTarget> CliRunner::cancel_runner_execution(std::string execution_id) {
  CancelTarget out;
  std::string target = execution_id;
  if (auto steered = steered_.lookup(execution_id)) {
    target = *steered;
  } else {
    bool found = false;
    {
      auto locking = registry_->lock();
      auto table = co_await std::move(locking);
      for (auto& [key, entry] : table->entries) {
        auto it = std::find_if(entry.queue.begin(), entry.queue.end(),
                               [&](const QueuedTurn& t) { return t.execution_id == execution_id; });
        if (it == entry.queue.end()) continue;
        entry.queue.erase(it);
        target = entry.execution_id;
        found = true;
        break;
      }
    }
    if (found) {
      auto failing = fail_execution_once(execution_id, "Follow-up stopped with the turn it was added to", "cancelled");
      co_await std::move(failing);
    }
  }
  out.target_execution_id = target;
  if (options_.mark_cancelled) options_.mark_cancelled(execution_id);
  remember_recent_key(execution_id);
  remember_recent_key(target);
  if (broker_) broker_->cancel_execution(target);
  steered_.forget(target);
  bool had_claim = false;
  {
    std::lock_guard lock(claims_->mutex);
    had_claim = claims_->claims.erase(target) > 0;
  }
  bool removed = false;
  {
    auto locking = parked_.lock();
    auto queue = co_await std::move(locking);
    const auto before = queue->size();
    std::erase_if(*queue, [&](const Value& parked) { return runner_text(parked, "execution_id") == target; });
    removed = queue->size() != before;
  }
  if (removed) {
    base::log::info(kRunnerTarget, "Removed queued execution {} before start", target);
    co_return out;
  }
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    for (auto& [key, entry] : table->entries) {
      const auto before = entry.queue.size();
      std::erase_if(entry.queue, [&](const QueuedTurn& t) { return t.execution_id == target; });
      if (entry.queue.size() != before) removed = true;
    }
  }
  if (removed) {
    base::log::info(kRunnerTarget, "Removed queued turn {} before start", target);
    co_return out;
  }
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    for (const auto& [key, entry] : table->entries) {
      if (entry.execution_id == target) {
        out.runtime.emplace(key, entry.generation);
        co_return out;
      }
    }
  }
  if (had_claim) base::log::info(kRunnerTarget, "Cancelled execution {} during startup", target);
  co_return out;
}

asio::awaitable<void> CliRunner::cancel_execution(Value data, bool pause) {
  auto cancelling = pause::cancel_execution(shared_from_this(), std::move(data), pause);
  co_await std::move(cancelling);
}

// --- running sessions ---

asio::awaitable<bool> CliRunner::write_cli_stdin(std::string execution_id, std::string message) {
  std::shared_ptr<RuntimeTransport> transport;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    for (auto& [key, entry] : table->entries) {
      if (entry.execution_id != execution_id || entry.idle || entry.close || !entry.transport) continue;
      entry.last_activity = clock().now();
      transport = entry.transport;
      break;
    }
  }
  if (!transport) co_return false;
  auto delivering = transport->deliver_turn(Value(std::move(message)));
  auto delivered = co_await std::move(delivering);
  co_return delivered.has_value();
}

bool CliRunner::deliver_answer(const Value& data) { return broker_ && broker_->deliver_answer(data); }

void CliRunner::checkpoint_then_release(std::string cli_session_id, bool checkpoint, bool) {
  spawn_task(exact_close_checkpoint::checkpoint_then_release(shared_from_this(), memory_checkpoints(),
                                                             std::move(cli_session_id), checkpoint),
             exact_close_checkpoint::kCheckpointTarget);
}

void CliRunner::set_memory_checkpoints(std::shared_ptr<const exact_close_checkpoint::RunCheckpoints> checkpoints) {
  std::lock_guard lock(checkpoints_mutex_);
  checkpoints_ = std::move(checkpoints);
}

std::shared_ptr<const exact_close_checkpoint::RunCheckpoints> CliRunner::memory_checkpoints() const {
  std::lock_guard lock(checkpoints_mutex_);
  return checkpoints_;
}

void CliRunner::handle_native_control(Value data) {
  auto services = std::make_shared<native_controls::NativeControlServices>();
  // A follow-up's attachments become content with the companion's address and account token.
  services->prepare_attachments = [credentials = options_.service_credentials](
                                      std::string prompt, std::vector<Value> images) -> boost::asio::awaitable<native_controls::Result> {
    if (images.empty() || !credentials) {
      auto refusing = native_controls::refuse_attachments(std::move(prompt), std::move(images));
      co_return co_await std::move(refusing);
    }
    auto [api_url, token] = credentials();
    auto building = image_content::build_attachment_content(image_content::program_services(), std::move(api_url),
                                                            std::move(token), std::move(prompt), Value(std::move(images)));
    auto built = co_await std::move(building);
    if (!built) co_return native_controls::Result(std::unexpected(std::move(built.error())));
    co_return native_controls::Result(std::move(*built));
  };
  services->recover_native_parent = &native_parent_recovery::recover_native_parent;
  // Images of a Codex child's follow-up become content through the controls' own attachment step.
  services->deliver_codex = [controls = services.get()](std::shared_ptr<RuntimeTransport> transport, Value request,
                                                        std::string child, std::string action, std::string prompt,
                                                        std::vector<Value> images) {
    return codex_transport::control_delivery::deliver(std::move(transport), std::move(request), std::move(child),
                                                      std::move(action), std::move(prompt), std::move(images),
                                                      controls->prepare_attachments);
  };
  services->recover_codex_child = &codex_transport::control_delivery::recover_child;
  services->skills_folder = options_.skills_folder;
  spawn_task(native_controls::handle_native_control(shared_from_this(), std::move(services), std::move(data)),
             native_controls::kTarget);
}

void CliRunner::start_backfill(Value data) {
  transcript_backfill::start_backfill(shared_from_this(), std::move(data), options_.login_folders);
}

asio::awaitable<std::string> CliRunner::route_runtime_event(std::string execution_id) {
  auto locking = registry_->lock();
  auto table = co_await std::move(locking);
  co_return runtime_registry::route_runtime_event(*table, execution_id);
}

asio::awaitable<std::optional<NativeAttribution>> CliRunner::attribute_tool_call(std::string execution_id,
                                                                                 std::string routed, Value body) {
  auto attributing = native_worker_calls::attribute_tool_call(*registry_, clock(), std::move(execution_id),
                                                              std::move(routed), std::move(body));
  auto found = co_await std::move(attributing);
  if (!found) co_return std::nullopt;
  co_return NativeAttribution{found->child.provider, found->child.native_id, found->child.identity, found->runtime_key,
                              found->runtime_instance.to_text()};
}

std::vector<std::string> CliRunner::active_table_execution_ids() {
  std::vector<std::string> ids;
  std::lock_guard lock(claims_->mutex);
  for (const auto& [id, token] : claims_->claims) ids.push_back(id);
  return ids;
}

std::vector<std::string> CliRunner::tracked_execution_ids() { return start_tracking_->execution_ids(); }

// --- background ---

void CliRunner::start_background() {
  {
    std::lock_guard lock(background_mutex_);
    if (background_started_ || background_stopping_ || shutting_down_.load()) return;
    background_started_ = true;
  }
  std::weak_ptr<CliRunner> weak = weak_from_this();
  auto token = background_stop_.get_token();
  spawn_task(runner_stoppable(token, runner_periodic(weak, token, options_.watchdog_period, &CliRunner::watchdog_pass)),
             kBackgroundTarget);
  spawn_task(runner_stoppable(token, runner_periodic(weak, token, options_.keepalive_period, &CliRunner::keepalive_pass)),
             kBackgroundTarget);
  spawn_task(runner_stoppable(token, runner_periodic(weak, token, options_.dormancy_period, &CliRunner::dormancy_pass)),
             kBackgroundTarget);
  spawn_task(runner_stoppable(token, run_dispatcher()), kRunnerTarget);
}

asio::awaitable<void> CliRunner::run_dispatcher() {
  std::weak_ptr<CliRunner> weak = weak_from_this();
  for (;;) {
    std::shared_ptr<base::async::Event> event;
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::lock_guard lock(self->wake_mutex_);
      if (self->wake_pending_) {
        self->wake_pending_ = false;
      } else {
        event = std::make_shared<base::async::Event>();
        self->wake_ = event;
      }
    }
    if (event) {
      auto waiting = event->wait();
      co_await std::move(waiting);
      continue;
    }
    for (;;) {
      auto self = weak.lock();
      if (!self || self->shutting_down()) co_return;
      auto dispatching = self->dispatch_one_deferred();
      if (!co_await std::move(dispatching)) break;
    }
  }
}

asio::awaitable<bool> CliRunner::dispatch_one_deferred() {
  std::optional<Value> ready;
  std::size_t occupied = 0;
  std::uint32_t limit = 1;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    occupied = table->entries.size() + table->reservations.size();
    limit = table->capacity;
    const bool full = occupied >= limit;
    auto queue_locking = parked_.lock();
    auto queue = co_await std::move(queue_locking);
    const std::size_t examined = queue->size();
    for (std::size_t i = 0; i < examined && !ready; ++i) {
      Value start = std::move(queue->front());
      queue->pop_front();
      bool is_ready = !full;
      auto key = runner_opt_text(start, "_korvel_deferred_runtime_key");
      auto entry = key ? table->entries.find(*key) : table->entries.end();
      if (key && entry != table->entries.end()) {
        const bool waiting = start.is_object() && start.contains("_korvel_deferred_runtime_entry_id");
        const bool exited = entry->second.child && entry->second.child->state() == ChildState::Exited;
        const bool closing = entry->second.close.has_value();
        if (exited) {
          is_ready = (!closing || !waiting) && !full;
        } else if (entry->second.idle && !closing) {
          is_ready = true;
        } else if (waiting) {
          is_ready = false;
        } else {
          is_ready = entry->second.idle || !full;
        }
      }
      if (!is_ready) {
        queue->push_back(std::move(start));
        continue;
      }
      if (auto storage = runner_opt_text(start, "runtime_storage_key")) {
        std::lock_guard lock(dispatching_->mutex);
        dispatching_->keys.insert(*storage);
      }
      if (start.is_object()) {
        start.erase("_korvel_deferred_runtime_key");
        start.erase("_korvel_deferred_runtime_entry_id");
      }
      ready = std::move(start);
    }
  }
  if (!ready) {
    if (occupied < limit) co_return false;
    auto reclaiming = reclaim_idle_session(false);
    co_return co_await std::move(reclaiming);
  }
  base::log::info(kRunnerTarget, "Draining queued execution {} (capacity: {}/{})", runner_text(*ready, "execution_id"),
                  occupied, limit);
  if (ready->is_object()) (*ready)["_korvel_from_pending_dispatch"] = true;
  auto handling = handle_execution_start(std::move(*ready));
  co_await std::move(handling);
  co_return true;
}

asio::awaitable<void> CliRunner::watchdog_pass() {
  const auto now = clock().now();
  std::vector<watchdog::ExpiredPrewarm> expired;
  std::vector<watchdog::TimedOutExecution> overdue;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    for (const auto& [key, entry] : table->entries) {
      if (auto e = watchdog::select_expired_prewarm(key, entry, now)) expired.push_back(std::move(*e));
      if (auto o = watchdog::select_timed_out_execution(key, entry, now)) overdue.push_back(std::move(*o));
    }
  }
  for (const auto& candidate : expired) {
    std::optional<CloseTicket> ticket;
    {
      auto locking = registry_->lock();
      auto table = co_await std::move(locking);
      RuntimeEntry* entry = runtime_registry::find_entry(*table, candidate.key, candidate.generation);
      if (entry && !entry->close && watchdog::select_expired_prewarm(candidate.key, *entry, clock().now())) {
        entry->close = CloseTicket{IdentityGeneration::random().to_text(), SessionCloseReason::PrewarmExpiry};
        ticket = entry->close;
      }
    }
    if (!ticket) continue;
    base::log::info(kBackgroundTarget, "Discarding expired prewarm session {} agent={} project={}", candidate.key,
                    candidate.agent_key, candidate.project_id);
    trace_session_latency("companion.prewarm.expired", Value{{"cli_session_id", candidate.key},
                                                             {"execution_id", candidate.execution_id},
                                                             {"project_id", candidate.project_id},
                                                             {"agent_key", candidate.agent_key}});
    // Nobody will resume an expired warm-up: its storage goes with it.
    auto closing = run_claimed_close(candidate.key, *ticket, true);
    co_await std::move(closing);
  }
  for (const auto& candidate : overdue) {
    std::optional<CloseTicket> ticket;
    {
      auto locking = registry_->lock();
      auto table = co_await std::move(locking);
      RuntimeEntry* entry = runtime_registry::find_entry(*table, candidate.key, candidate.generation);
      if (entry && !entry->close) {
        auto again = watchdog::select_timed_out_execution(candidate.key, *entry, clock().now());
        if (again && again->reason == candidate.reason) {
          entry->close = CloseTicket{IdentityGeneration::random().to_text(), SessionCloseReason::ExecutionTimeout};
          ticket = entry->close;
        }
      }
    }
    if (!ticket) continue;
    const bool stale = candidate.reason == watchdog::kStaleTimeout;
    base::log::warn(kBackgroundTarget, "Force-failing {} execution {} (session {})", candidate.reason,
                    candidate.execution_id, candidate.key);
    auto failing = fail_execution_once(candidate.execution_id,
                                       std::string(stale ? watchdog::kStaleText : watchdog::kLimitText),
                                       std::string(candidate.reason));
    co_await std::move(failing);
    auto closing = run_claimed_close(candidate.key, *ticket);
    co_await std::move(closing);
  }
}

asio::awaitable<void> CliRunner::keepalive_pass() {
  std::pair<std::vector<std::string>, std::vector<std::string>> ids;
  Value natives;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    ids = watchdog::collect_keepalive_ids(*table);
    natives = watchdog::collect_native_children(*table);
  }
  for (auto& id : tracked_execution_ids()) ids.second.push_back(std::move(id));
  auto frame = watchdog::build_keepalive_frame(std::move(ids.first), std::move(ids.second), std::move(natives));
  if (!frame) co_return;
  auto sending = send(std::move(*frame));
  co_await std::move(sending);
}

asio::awaitable<void> CliRunner::dormancy_pass() {
  std::vector<background::IdleCheckpointCandidate> candidates;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    candidates = watchdog::dormancy_candidates(*table, clock().now());
  }
  if (candidates.empty()) co_return;
  // At most four at a time: each worker takes the next candidate when it is free.
  auto round = std::make_shared<DormancyRound>();
  round->candidates = std::move(candidates);
  round->left = std::min(kParallelCheckpoints, round->candidates.size());
  const std::size_t workers = round->left;
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < workers; ++i)
    base::async::spawn(ex, dormancy_worker(weak_from_this(), round), kBackgroundTarget);
  auto waiting = round->done.wait();
  co_await std::move(waiting);
}

asio::awaitable<void> CliRunner::dormancy_worker(std::weak_ptr<CliRunner> weak, std::shared_ptr<DormancyRound> round) {
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard lock(round->mutex);
      index = round->next++;
    }
    auto self = weak.lock();
    if (index >= round->candidates.size() || !self) break;
    const auto candidate = round->candidates[index];
    try {
      auto dormant = self->close_dormant(candidate);
      co_await std::move(dormant);
    } catch (const std::exception& e) {
      base::log::warn(kBackgroundTarget, "Dormancy checkpoint of {} failed: {}", candidate.key, e.what());
    }
  }
  bool last = false;
  {
    std::lock_guard lock(round->mutex);
    last = --round->left == 0;
  }
  if (last) round->done.set();
}

asio::awaitable<void> CliRunner::close_dormant(background::IdleCheckpointCandidate candidate) {
  if (options_.checkpoint) {
    auto checkpointing = options_.checkpoint(candidate.key, candidate.generation, candidate.last_activity);
    co_await std::move(checkpointing);
    co_return;
  }
  if (auto checkpoints = memory_checkpoints()) {
    auto retiring = exact_close_checkpoint::retire_idle_runtime(shared_from_this(), std::move(checkpoints),
                                                                candidate.key, candidate.generation,
                                                                candidate.last_activity);
    co_await std::move(retiring);
    co_return;
  }
  std::optional<CloseTicket> ticket;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, candidate.key, candidate.generation);
    if (entry && entry->idle && entry->queue.empty() && !entry->close &&
        entry->last_activity == candidate.last_activity) {
      entry->close = CloseTicket{IdentityGeneration::random().to_text(), SessionCloseReason::Dormancy};
      ticket = entry->close;
    }
  }
  if (!ticket) co_return;
  auto closing = run_claimed_close(candidate.key, *ticket);
  co_await std::move(closing);
}

// --- shutdown ---

asio::awaitable<void> CliRunner::shutdown_runners() {
  if (shutting_down_.exchange(true)) co_return;
  {
    std::lock_guard lock(background_mutex_);
    background_stopping_ = true;
  }
  background_stop_.request_stop();
  wake_dispatcher();
  std::vector<std::string> kept;
  {
    std::lock_guard lock(claims_->mutex);
    for (const auto& [id, token] : claims_->claims) kept.push_back(id);
    claims_->claims.clear();
  }
  std::vector<std::pair<std::string, RuntimeEntry>> drained;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    registry_->lifecycle().mark_shutting_down();
    drained = runtime_registry::drain(*table);
  }
  {
    auto locking = parked_.lock();
    auto queue = co_await std::move(locking);
    for (const auto& parked : *queue) {
      if (auto id = runner_opt_text(parked, "execution_id")) kept.push_back(*id);
    }
    queue->clear();
  }
  for (const auto& id : runtime_registry::collect_shutdown_execution_ids(drained, kept)) {
    auto frame = lifecycle::build_execution_failed_frame(id, std::string(kShutdownError), "companion_shutdown");
    auto sending = send_terminal(id, std::move(frame));
    if (co_await std::move(sending)) execution_trace::finish(id, "failed");
  }
  if (!registry_->lifecycle().begin_teardown(true))
    base::log::error(kRunnerTarget, "shutdown teardown registration is always accepted");
  if (!drained.empty())
    base::log::info(kRunnerTarget, "Stopping {} active CLI session(s) for {}", drained.size(), "runner_shutdown");
  for (auto& [key, entry] : drained) {
    base::log::info(kRunnerTarget, "Stopping CLI session {} for {} (execution={})", key, "runner_shutdown",
                    entry.execution_id);
    auto retiring = retire_runtime_entry(std::move(entry), SessionCloseReason::RuntimeStop);
    co_await std::move(retiring);
  }
  registry_->lifecycle().end_teardown();
  auto waiting = registry_->lifecycle().wait_for_teardowns();
  co_await std::move(waiting);
  auto stopping = stop_bridge();
  co_await std::move(stopping);
}

asio::awaitable<void> CliRunner::shutdown_registry() {
  std::vector<std::pair<std::string, RuntimeEntry>> drained;
  {
    auto locking = registry_->lock();
    auto table = co_await std::move(locking);
    registry_->lifecycle().mark_shutting_down();
    drained = runtime_registry::drain(*table);
  }
  // The companion is stopping: what the drained runtimes were working on is reported as ended by
  // the shutdown before their teardown could report it as a lost turn.
  for (const auto& id : runtime_registry::collect_shutdown_execution_ids(drained, {})) {
    auto frame = lifecycle::build_execution_failed_frame(id, std::string(kShutdownError), "companion_shutdown");
    auto sending = send_terminal(id, std::move(frame));
    if (co_await std::move(sending)) execution_trace::finish(id, "failed");
  }
  for (auto& [key, entry] : drained) {
    auto retiring = retire_runtime_entry(std::move(entry), SessionCloseReason::RuntimeStop);
    co_await std::move(retiring);
  }
}

}  // namespace app_lib::companion_core::cli_runner
