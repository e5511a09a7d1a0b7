#include "app_lib/companion_core/cli_runner/stdout_reader_support.hpp"

#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/native_input.hpp"

namespace app_lib::companion_core::cli_runner::stdout_reader_support {

namespace {

std::string support_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const nlohmann::json* support_member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

std::optional<nlohmann::json> stale_session_retry(const nlohmann::json& metadata, const std::string& execution_id,
                                                  std::string_view error_text) {
  const bool stale = support_ascii_lower(error_text).find("no conversation found") != std::string::npos;
  const nlohmann::json* adapter = support_member(metadata, "adapter_type");
  const nlohmann::json* resume = support_member(metadata, "resume");
  if (!adapter || *adapter != "claude_cli" || !resume || !resume->is_boolean() || !resume->get<bool>())
    return std::nullopt;
  if (const nlohmann::json* retried = support_member(metadata, "_stale_session_retry");
      retried && retried->is_boolean() && retried->get<bool>())
    return std::nullopt;
  if (execution_id.starts_with("prewarm-") || !stale) return std::nullopt;
  const nlohmann::json* session = support_member(metadata, "cli_session_id");
  if (!session || !session->is_string() || !base::text::is_uuid(session->get_ref<const std::string&>()))
    return std::nullopt;
  if (!metadata.is_object()) return std::nullopt;
  nlohmann::json payload = metadata;
  payload["execution_id"] = execution_id;
  payload["resume"] = false;
  payload["_stale_session_retry"] = true;
  payload.erase("is_prewarm");
  payload.erase("prewarm_key");
  return payload;
}

boost::asio::awaitable<std::optional<CloseTicket>> claim_close(RuntimeRegistry& registry, const std::string& key,
                                                               SessionCloseReason reason, IdentityGeneration expected) {
  auto locking = registry.lock();
  auto table = co_await std::move(locking);
  RuntimeEntry* entry = runtime_registry::find_entry(*table, key, expected);
  if (!entry || entry->close) co_return std::nullopt;
  entry->close = CloseTicket{IdentityGeneration::random().to_text(), reason};
  co_return entry->close;
}

boost::asio::awaitable<DrainOutcome> drain_queued_follow_up(const stdout_reader::ReaderContext& context) {
  CliRunner& runner = *context.runner;
  for (;;) {
    auto locking = runner.runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, context.key, context.generation);
    if (!entry) co_return DrainOutcome::NoTurn;
    const auto now = runner.clock().now();
    entry->last_activity = now;
    if (entry->retire_after_turn && (entry->queue.empty() || !entry->queue.front().delivery_id)) {
      table.guard.unlock();
      auto claiming = claim_close(runner.runtime_registry(), context.key, SessionCloseReason::ProjectRestart,
                                  context.generation);
      auto ticket = co_await std::move(claiming);
      if (ticket) {
        auto closing = runner.run_claimed_close(context.key, *ticket);
        co_await std::move(closing);
      }
      co_return DrainOutcome::NoTurn;
    }
    if (entry->queue.empty()) {
      entry->idle = true;
      Value frame = Value{{"type", "runtime.state"},
                          {"data", Value{{"agent_key", entry->agent_key}, {"project_id", entry->project_id}, {"state", "idle"}}}};
      table.guard.unlock();
      auto sending = runner.send(std::move(frame));
      co_await std::move(sending);
      co_return DrainOutcome::NoTurn;
    }
    QueuedTurn turn = entry->queue.front();
    // A follow-up that cannot be bound is dropped and the next one is tried at once: the runtime
    // stays busy until a follow-up starts or the queue is empty, so the loop must go on.
    auto bound = runtime_registry::activate_queued_turn(*table, context.key, context.generation, &turn, now);
    if (!bound) {
      if (RuntimeEntry* still = runtime_registry::find_entry(*table, context.key, context.generation);
          still && !still->queue.empty())
        still->queue.pop_front();
      table.guard.unlock();
      if (turn.execution_id && !turn.execution_id->empty()) {
        Value frame = Value{{"type", "execution.failed"},
                            {"data", Value{{"execution_id", *turn.execution_id},
                                           {"error", std::string(kIdentityUnavailable)},
                                           {"error_kind", "identity_binding_failed"}}}};
        auto sending = runner.send(std::move(frame));
        co_await std::move(sending);
      }
      base::log::error(kTarget, "Queued turn identity activation failed for {}: {}", context.key, bound.error());
      continue;
    }
    entry = runtime_registry::find_entry(*table, context.key, context.generation);
    entry->queue.pop_front();
    entry->idle = false;
    entry->turn_started = now;
    auto transport = entry->transport;
    // The registry stays locked across the delivery: nobody sees the runtime between the binding
    // of the follow-up and its delivery.
    auto delivering = native_input::deliver_queued_follow_up(transport, turn);
    auto delivered = co_await std::move(delivering);
    entry = runtime_registry::find_entry(*table, context.key, context.generation);
    const std::string current = entry ? entry->execution_id : turn.execution_id.value_or("");
    const std::string agent_key = entry ? entry->agent_key : std::string();
    const std::string session = entry ? entry->cli_session_id : std::string();
    if (delivered) {
      std::optional<Value> delivery_frame;
      if (turn.execution_id && turn.start_payload)
        delivery_frame = runner.prompt_deliveries().record(*turn.start_payload, *turn.execution_id, session);
      table.guard.unlock();
      if (delivery_frame) {
        auto sending = runner.send(std::move(*delivery_frame));
        co_await std::move(sending);
      }
      auto sending = runner.send(build_running_status_frame(current, agent_key));
      co_await std::move(sending);
      base::log::info(kTarget, "Drained queued message for session {}", context.key);
      co_return DrainOutcome::TurnStarted;
    }
    base::log::error(kTarget, "Queue drain failed for session {}: {}", context.key, delivered.error());
    table.guard.unlock();
    // The failure goes out first: the close that follows would otherwise report the turn as an
    // ended runtime instead of a transport error.
    auto failing = runner.fail_execution_once(current, "Transport error: " + delivered.error(), "transport_error");
    co_await std::move(failing);
    auto stopping = runner.stop_runtime_generation(context.key, context.generation, SessionCloseReason::TransportFailure);
    co_await std::move(stopping);
    co_return DrainOutcome::DeliveryFailed;
  }
}

}  // namespace app_lib::companion_core::cli_runner::stdout_reader_support
