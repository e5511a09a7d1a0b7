#include "app_lib/companion_core/cli_runner/codex_transport/steering.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/steering.hpp"
#include "app_lib/companion_core/steering_lifecycle.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport::steering {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> remove_waiter(std::shared_ptr<CodexShared> shared, std::uint64_t id) {
  auto locking = shared->tracker_mutex.lock();
  auto guard = co_await std::move(locking);
  shared->tracker.steer_waiters.erase(id);
}

bool is_terminal(const Value& frame) {
  if (!frame.is_object()) return false;
  auto type = frame.find("type");
  return type != frame.end() && (*type == "execution.completed" || *type == "execution.failed");
}

// Terminal frames go through the execution's terminal claim, so a follow-up that something else
// ended meanwhile is never reported twice.
asio::awaitable<void> send_through(std::weak_ptr<CliRunner> weak, Value frame) {
  auto runner = weak.lock();
  if (!runner) co_return;
  if (is_terminal(frame) && frame["data"].is_object() && frame["data"]["execution_id"].is_string()) {
    const std::string id = frame["data"]["execution_id"].get<std::string>();
    auto sending = runner->send_terminal(id, std::move(frame));
    co_await std::move(sending);
    co_return;
  }
  auto sending = runner->send(std::move(frame));
  co_await std::move(sending);
}

asio::awaitable<void> cancel_shared(std::weak_ptr<CliRunner> weak, std::string target) {
  auto runner = weak.lock();
  if (!runner) co_return;
  auto cancelling = cli_runner::steering::cancel_shared_turn(*runner, std::move(target));
  co_await std::move(cancelling);
}

// The target ends once; then, when its runtime (key, generation) still runs it and no close is
// claimed, the runtime is closed: its turn is in an unknown state.
asio::awaitable<void> fail_and_close(std::weak_ptr<CliRunner> weak, std::string target, std::string error,
                                     std::string key, IdentityGeneration generation) {
  auto runner = weak.lock();
  if (!runner) co_return;
  auto failing = runner->fail_execution_once(target, std::move(error), "session_error");
  co_await std::move(failing);
  std::optional<CloseTicket> ticket;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
    if (entry && entry->execution_id == target && !entry->close) {
      entry->close = CloseTicket{IdentityGeneration::random().to_text(), SessionCloseReason::Cancel};
      ticket = entry->close;
    }
  }
  if (!ticket) co_return;
  auto closing = runner->run_claimed_close(std::move(key), std::move(*ticket));
  co_await std::move(closing);
}

}  // namespace

// (Outside the unnamed namespace: a coroutine frame of an external function holds these two.)
enum class Outcome { Accepted, Rejected, Unconfirmed };

// Removes a steer's waiter when its wait ends or is abandoned: at once when the tracker is free,
// else in a task of its own.
struct RemoveWaiter {
  std::shared_ptr<CodexShared> shared;
  std::uint64_t id;
  ~RemoveWaiter() {
    if (auto guard = shared->tracker_mutex.try_lock()) {
      shared->tracker.steer_waiters.erase(id);
      return;
    }
    try {
      base::async::spawn(shared->writer.channel()->get_executor(), remove_waiter(shared, id),
                         codex_transport::kTarget);
    } catch (...) {
    }
  }
};

std::optional<SteeringHooks> runner_steering_hooks(CliRunner& runner) {
  const auto& link = runner.options().link;
  if (!link || !link->steering) return std::nullopt;
  std::shared_ptr<steering_lifecycle::SteeringLifecycle> joined = link->steering;
  std::weak_ptr<CliRunner> weak = runner.shared_from_this();
  SteeringHooks hooks;
  // The runner's steered-into map follows the joining table, so a cancel of the target also ends
  // the follow-ups joined (or joining) into it.
  hooks.register_follow_up = [joined, weak](const std::string& target, const std::string& follow_up) {
    if (!joined->register_steered_follow_up(target, follow_up)) return false;
    if (auto runner = weak.lock()) runner->steered_into().record(follow_up, target);
    return true;
  };
  hooks.unregister_follow_up = [joined, weak](const std::string& follow_up) {
    joined->remove_steered_follow_up(follow_up);
    if (auto runner = weak.lock()) runner->steered_into().forget(follow_up);
  };
  hooks.acknowledge_follow_up = [joined](const std::string& follow_up) {
    return joined->mark_steered_follow_up_ready(follow_up);
  };
  hooks.is_cancelled = [weak](const std::string& id) {
    auto runner = weak.lock();
    return !runner || runner->is_cancelled_execution(id);
  };
  hooks.remember_recent_key = [weak](const std::string& id) {
    if (auto runner = weak.lock()) runner->remember_recent_key(id);
  };
  hooks.prompt_delivered_frame = [weak](const Value& data, const std::string& follow_up, const std::string& session) {
    auto runner = weak.lock();
    return runner ? runner->prompt_deliveries().record(data, follow_up, session)
                  : build_prompt_delivered_frame(data, follow_up, session);
  };
  hooks.send = [weak](Value frame) { return send_through(weak, std::move(frame)); };
  hooks.cancel_shared_turn = [weak](const std::string& target) { return cancel_shared(weak, target); };
  hooks.fail_target_and_close = [weak](const std::string& target, const std::string& error, const std::string& key,
                                       IdentityGeneration generation) {
    return fail_and_close(weak, target, error, key, generation);
  };
  return hooks;
}

asio::awaitable<SteerStart> send_turn_steer(RuntimeEntry& entry, const SteeringHooks& hooks, std::string follow_up_id,
                                            Value prompt) {
  auto* codex = dynamic_cast<CodexTransport*>(entry.transport.get());
  if (!codex) co_return NotSteered{};
  if (entry.metadata.is_object() && entry.metadata.value("_korvel_auto_compaction_running", Value()) == true)
    co_return NotSteered{};
  if (!hooks.register_follow_up(entry.execution_id, follow_up_id)) co_return NotSteered{};
  std::shared_ptr<CodexShared> shared = codex->shared();
  const std::uint64_t id = shared->take_request_id();
  std::vector<Value> input = build_turn_input(prompt);
  auto [tx, rx] = base::async::oneshot<SteerAck>();
  auto locking = shared->tracker_mutex.lock();
  auto guard = co_await std::move(locking);
  if (!shared->tracker.active_turn) {
    guard.unlock();
    hooks.unregister_follow_up(follow_up_id);
    co_return NotSteered{};
  }
  const std::string active = *shared->tracker.active_turn;
  shared->tracker.steer_waiters.insert_or_assign(id, SteerWaiter{active, std::move(tx)});
  auto pushed = shared->writer.push(rpc_request(
      id, "turn/steer", Value{{"expectedTurnId", active}, {"input", std::move(input)}, {"threadId", shared->thread_id}}));
  if (!pushed) {
    shared->tracker.steer_waiters.erase(id);
    co_return "send turn/steer: " + pushed.error();
  }
  co_return PendingSteer{id, std::make_shared<base::async::OneshotReceiver<SteerAck>>(std::move(rx)), kSteerAckTimeout,
                         shared};
}

asio::awaitable<void> steer_follow_up_into_turn(SteeringHooks hooks, SteerStart started, std::string follow_up_id,
                                                Value request_data, std::string cli_session_id, std::string target_id,
                                                std::string key, IdentityGeneration generation) {
  Outcome outcome = Outcome::Accepted;
  std::string text;
  if (auto* error = std::get_if<std::string>(&started)) {
    outcome = Outcome::Rejected;
    text = *error;
  } else if (auto* pending = std::get_if<PendingSteer>(&started)) {
    // However the wait ends (or is abandoned), the waiter goes.
    RemoveWaiter removing{pending->shared, pending->request_id};
    auto waiting = base::async::with_timeout(*pending->shared->clock, pending->timeout, pending->answer->receive());
    auto answer = co_await std::move(waiting);
    if (!answer) {
      outcome = Outcome::Unconfirmed;
      text = "Codex turn/steer acknowledgement timed out; delivery is unknown";
    } else if (!*answer) {
      outcome = Outcome::Unconfirmed;
      text = "Codex steering acknowledgement channel closed";
    } else if ((*answer)->kind == SteerAck::Kind::Rejected) {
      outcome = Outcome::Rejected;
      text = (*answer)->text;
    } else if ((*answer)->kind == SteerAck::Kind::Unconfirmed) {
      outcome = Outcome::Unconfirmed;
      text = (*answer)->text;
    }
  } else {
    co_return;  // not steered: the caller queues the follow-up
  }
  if (hooks.is_cancelled(follow_up_id) || hooks.is_cancelled(target_id)) {
    hooks.unregister_follow_up(follow_up_id);
    co_return;
  }
  if (outcome == Outcome::Accepted) {
    Value frame = hooks.prompt_delivered_frame(request_data, follow_up_id, cli_session_id);
    frame["data"]["steered_into_execution_id"] = target_id;
    auto sending = hooks.send(std::move(frame));
    co_await std::move(sending);
    if (auto deferred = hooks.acknowledge_follow_up(follow_up_id)) {
      auto releasing = hooks.send(std::move(*deferred));
      co_await std::move(releasing);
    }
    co_return;
  }
  hooks.unregister_follow_up(follow_up_id);
  hooks.remember_recent_key(follow_up_id);
  auto failing = hooks.send(lifecycle::build_execution_failed_frame(follow_up_id, text, "session_error"));
  co_await std::move(failing);
  if (outcome == Outcome::Rejected) co_return;
  auto cancelling = hooks.cancel_shared_turn(target_id);
  co_await std::move(cancelling);
  auto closing = hooks.fail_target_and_close(target_id, text, key, generation);
  co_await std::move(closing);
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport::steering
