#include "app_lib/companion_core/cli_runner/codex_transport/steering.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport::steering {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> remove_waiter(std::shared_ptr<CodexShared> shared, std::uint64_t id) {
  auto locking = shared->tracker_mutex.lock();
  auto guard = co_await std::move(locking);
  shared->tracker.steer_waiters.erase(id);
}

enum class Outcome { Accepted, Rejected, Unconfirmed };

}  // namespace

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
    } removing{pending->shared, pending->request_id};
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
