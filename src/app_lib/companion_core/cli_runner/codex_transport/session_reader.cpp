#include "app_lib/companion_core/cli_runner/codex_transport/session_reader.hpp"

#include <algorithm>
#include <deque>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/agent_errors.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/event_conversion.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/native_permissions.hpp"
#include "app_lib/companion_core/cli_runner/server_endpoints.hpp"
#include "app_lib/companion_core/cli_runner/start_data.hpp"
#include "app_lib/companion_core/execution_trace.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport {

namespace asio = boost::asio;

namespace {

bool is_prewarm_id(const std::string& id) { return id.starts_with("prewarm-"); }

std::string text_member(const Value& v, std::string_view key, std::string fallback) {
  const Value& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : std::move(fallback);
}

bool has_nonblank_text_block(const Value& event) {
  if (member(event, "type") != "assistant") return false;
  const Value::json_pointer p("/message/content");
  if (!event.contains(p) || !event[p].is_array()) return false;
  for (const auto& block : event[p])
    if (member(block, "type") == "text" && member(block, "text").is_string() &&
        !base::text::trim_white_space(block["text"].get_ref<const std::string&>()).empty())
      return true;
  return false;
}

std::uint64_t context_number(const Value& usage, std::string_view key) {
  return unsigned_integer(member(usage, key)).value_or(0);
}

class Reader {
 public:
  explicit Reader(ReaderContext ctx) : ctx_(std::move(ctx)) {}

  asio::awaitable<void> run() {
    if (!ctx_.generation) {
      auto locking = registry().lock();
      auto table = co_await std::move(locking);
      auto it = table->entries.find(ctx_.key);
      if (it != table->entries.end()) ctx_.generation = it->second.generation;
    }
    if (!ctx_.generation) {
      auto ending = end();
      co_await std::move(ending);
      co_return;
    }
    for (;;) {
      auto receiving = base::async::receive(*ctx_.events);
      auto next = co_await std::move(receiving);
      if (!next) break;
      auto handling = handle(std::move(*next));
      if (!co_await std::move(handling)) break;
    }
    auto ending = end();
    co_await std::move(ending);
  }

 private:
  RuntimeRegistry& registry() { return ctx_.runner->runtime_registry(); }
  IdentityGeneration generation() const { return *ctx_.generation; }

  // False when the reader ends.
  asio::awaitable<bool> handle(Value event) {
    const Value& type = member(event, "type");
    if (type == "native_subagent") {
      auto forwarding = forward_native_subagent(std::move(event));
      co_return co_await std::move(forwarding);
    }
    if (auto failure = server_endpoints::transport_close_failure(event)) {
      auto closing = close_on_transport_end(failure->first, failure->second);
      co_await std::move(closing);
      co_return false;
    }
    if (type == "__native_context_compacted") {
      std::optional<std::string> turn;
      if (member(event, "turn_id").is_string()) turn = event["turn_id"].get<std::string>();
      if (turn && last_compacted_turn_id_ == turn) co_return true;
      last_compacted_turn_id_ = turn;
      if (ctx_.hooks.send_compaction_report) {
        auto reporting = ctx_.hooks.send_compaction_report(ctx_.key, generation(), turn);
        co_await std::move(reporting);
      }
      co_return true;
    }
    if (type == "korvel.compaction.completed" || type == "korvel.compaction.failed") {
      std::optional<std::string> failure;
      if (type == "korvel.compaction.failed") failure = text_member(event, "error", "Compaction failed");
      if (ctx_.hooks.finish_idle_compaction) {
        auto finishing = ctx_.hooks.finish_idle_compaction(ctx_.key, generation(), failure);
        co_await std::move(finishing);
      }
      co_return !failure;
    }
    auto ordinary = handle_ordinary(std::move(event));
    co_return co_await std::move(ordinary);
  }

  asio::awaitable<bool> forward_native_subagent(Value event) {
    std::string execution_id;
    {
      auto locking = registry().lock();
      auto table = co_await std::move(locking);
      RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx_.key, generation());
      if (!entry) co_return false;
      const std::string fallback = prewarm_resume_parent_id(entry->metadata, entry->execution_id);
      std::size_t count = 0;
      execution_id = fallback;
      if (auto* codex = dynamic_cast<CodexTransport*>(entry->transport.get())) {
        auto& children = *codex->shared()->native_children;
        count = child_snapshot_count(children);
        std::optional<std::string> native_id;
        if (member(event, "native_id").is_string()) native_id = event["native_id"].get<std::string>();
        execution_id = first_identity_for_native_id_locked(children, native_id, fallback);
      }
      entry->metadata["_native_subagents_active"] = count;
      entry->last_activity = ctx_.runner->clock().now();
    }
    auto sending = ctx_.runner->send(stream_event(execution_id, std::move(event)));
    co_await std::move(sending);
    co_return true;
  }

  static Value stream_event(const std::string& execution_id, Value event) {
    return Value{{"type", "stream.event"}, {"data", {{"execution_id", execution_id}, {"event", std::move(event)}}}};
  }

  asio::awaitable<bool> handle_ordinary(Value event) {
    std::string execution_id;
    {
      auto locking = registry().lock();
      auto table = co_await std::move(locking);
      RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx_.key, generation());
      if (!entry) co_return false;
      entry->last_activity = ctx_.runner->clock().now();
      execution_id = entry->execution_id;
    }
    if (!first_event_traced_) {
      execution_trace::checkpoint(execution_id, "first_raw_agent_event");
      first_event_traced_ = true;
    }
    is_progress_event(progress_, execution_id, event);
    if (ctx_.hooks.detect_native_question) {
      auto detecting = ctx_.hooks.detect_native_question(event, ctx_.key, generation(), execution_id);
      if (co_await std::move(detecting)) co_return true;
    }
    if (member(event, "type") == "__native_permission_rejected") {
      if (!is_prewarm_id(execution_id)) {
        auto sending = ctx_.runner->send(native_permissions::execution_warning_frame(event, execution_id));
        co_await std::move(sending);
      }
      co_return true;
    }
    // A turn already ended (by its turn/start reply or its turn/completed) ends only once: its
    // second result would otherwise close the turn that runs after it.
    if (member(event, "turn_id").is_string()) {
      const std::string turn = event["turn_id"].get<std::string>();
      if (std::find(ended_turns_.begin(), ended_turns_.end(), turn) != ended_turns_.end()) co_return true;
      ended_turns_.push_back(turn);
      if (ended_turns_.size() > 128) ended_turns_.pop_front();
    }
    for (auto& converted : convert_turn_event(event)) {
      auto handling = handle_converted(execution_id, std::move(converted));
      co_await std::move(handling);
    }
    co_return true;
  }

  asio::awaitable<void> handle_converted(const std::string& execution_id, Value event) {
    if (ctx_.hooks.capture_turn_event) {
      auto capturing = ctx_.hooks.capture_turn_event(ctx_.key, generation(), event);
      if (co_await std::move(capturing)) co_return;
    }
    if (member(event, "type") == "result") {
      auto closing = close_on_result(execution_id, std::move(event));
      co_await std::move(closing);
      co_return;
    }
    if (is_prewarm_id(execution_id)) co_return;
    if (!first_text_traced_ && has_nonblank_text_block(event)) {
      execution_trace::checkpoint(execution_id, "first_assistant_text");
      first_text_traced_ = true;
    }
    auto sending = ctx_.runner->send(stream_event(execution_id, std::move(event)));
    co_await std::move(sending);
  }

  asio::awaitable<void> close_on_result(const std::string& execution_id, Value event) {
    turn_result_seen_ = true;
    // One terminal frame per execution, even once the idle runtime's claim was let go.
    const bool ended_before = !ended_.first_end(execution_id);
    if (member(event, "is_error") == Value(true)) {
      std::string error = extract_result_error(event);
      const Value& kind = member(event, "error_kind");
      Value frame = lifecycle::build_execution_failed_frame(
          execution_id, error, kind.is_string() ? kind.get<std::string>() : std::string(classify_cli_error(error)));
      const bool progressed = progress_.execution_id == execution_id && progress_.saw_progress;
      frame["data"]["prompt_not_started"] = !progressed;
      if (!ended_before) {
        auto sending = ctx_.runner->send_terminal(execution_id, std::move(frame));
        if (co_await std::move(sending)) execution_trace::finish(execution_id, "failed");
      }
    } else {
      Value usage = event.contains("usage") ? event["usage"] : Value::object();
      const std::uint64_t used = context_number(usage, "context_used_tokens");
      {
        auto locking = registry().lock();
        auto table = co_await std::move(locking);
        if (RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx_.key, generation()))
          update_auto_compaction_state(entry->metadata, used, context_number(usage, "context_window_max"));
      }
      if (!ended_before) {
        auto frame = lifecycle::build_execution_completed_frame(execution_id, ctx_.cli_session_id, std::move(usage), 0.0);
        auto sending = ctx_.runner->send_terminal(execution_id, std::move(frame));
        if (co_await std::move(sending)) execution_trace::finish(execution_id, "completed");
      }
    }
    queued_turn_started_ = false;
    for (;;) {
      AfterTurnOutcome outcome;
      if (ctx_.hooks.after_turn_refresh) {
        auto refreshing = ctx_.hooks.after_turn_refresh(ctx_.key, generation());
        outcome = co_await std::move(refreshing);
      } else {
        auto refreshing = ctx_.runner->after_turn_refresh(ctx_.key, generation());
        outcome = co_await std::move(refreshing);
      }
      using K = AfterTurnOutcome::Kind;
      if (outcome.kind == K::ActivationFailed) {
        base::log::error(kRunnerTarget, "queued identity activation failed for {}: {}", ctx_.key, outcome.error);
        // Through the terminal claim like every other terminal frame, so the queued execution
        // never gets a second one.
        if (!outcome.execution_id.empty()) {
          auto failing = ctx_.runner->fail_execution_once(outcome.execution_id, std::string(kIdentityUnavailable),
                                                          "identity_binding_failed");
          co_await std::move(failing);
        }
        continue;
      }
      if (outcome.kind == K::NowIdle && ctx_.hooks.note_turn_for_idle_maintenance) {
        auto noting = ctx_.hooks.note_turn_for_idle_maintenance(ctx_.key, generation());
        co_await std::move(noting);
      } else if (outcome.kind == K::Retire) {
        auto closing = close_claimed(SessionCloseReason::ProjectRestart);
        co_await std::move(closing);
      } else if (outcome.kind == K::NextTurnStarted) {
        queued_turn_started_ = true;
      } else if (outcome.kind == K::DeliveryFailed) {
        auto failing = fail_execution(outcome.execution_id, "Transport error: " + outcome.error, "transport_error");
        co_await std::move(failing);
      }
      break;
    }
    if (queued_turn_started_) turn_result_seen_ = false;
  }

  asio::awaitable<void> close_claimed(SessionCloseReason reason) {
    auto claiming = claim_close(registry(), ctx_.key, reason, generation());
    auto ticket = co_await std::move(claiming);
    if (!ticket) co_return;
    auto closing = ctx_.runner->run_claimed_close(ctx_.key, *ticket);
    co_await std::move(closing);
  }

  // The failure is reported before the close, so the close (which ends a running turn with its
  // own generic text) finds the execution's terminal outcome already taken.
  asio::awaitable<void> fail_execution(const std::string& execution_id, std::string error, std::string kind) {
    auto failing = ctx_.runner->fail_execution_once(execution_id, std::move(error), std::move(kind));
    co_await std::move(failing);
    auto closing = close_claimed(SessionCloseReason::TransportFailure);
    co_await std::move(closing);
  }

  asio::awaitable<void> close_on_transport_end(const std::string& error, const std::string& kind) {
    std::optional<std::string> execution_id;
    {
      auto locking = registry().lock();
      auto table = co_await std::move(locking);
      RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx_.key, generation());
      if (!entry) co_return;
      // An idle runtime runs no turn of an execution (a turn it began itself, or none).
      const bool compacting = member(entry->metadata, "_korvel_auto_compaction_running") == Value(true);
      if (!entry->idle && !compacting) execution_id = entry->execution_id;
    }
    if (execution_id) {
      auto failing = fail_execution(*execution_id, error, kind);
      co_await std::move(failing);
    } else {
      auto closing = close_claimed(SessionCloseReason::TransportFailure);
      co_await std::move(closing);
    }
    turn_result_seen_ = true;
  }

  asio::awaitable<void> end() {
    if (!turn_result_seen_ && ctx_.generation) {
      std::string execution_id;
      {
        auto locking = registry().lock();
        auto table = co_await std::move(locking);
        RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx_.key, generation());
        if (entry && !entry->idle) execution_id = entry->execution_id;
      }
      if (!execution_id.empty()) {
        auto failing =
            ctx_.runner->fail_execution_once(execution_id, std::string(kCurrentTurnEnded), "session_error");
        co_await std::move(failing);
      }
    }
    if (ctx_.generation) {
      auto closing = close_claimed(SessionCloseReason::ProcessExit);
      co_await std::move(closing);
    }
    base::log::info(kRunnerTarget, "Codex session {} reader finished", ctx_.key);
  }

  ReaderContext ctx_;
  bool turn_result_seen_ = false;
  bool queued_turn_started_ = false;
  bool first_event_traced_ = false;
  bool first_text_traced_ = false;
  ProgressTracker progress_;
  std::optional<std::optional<std::string>> last_compacted_turn_id_;
  std::deque<std::string> ended_turns_;
  LastEndedExecution ended_;
};

}  // namespace

std::string prewarm_resume_parent_id(const Value& metadata, const std::string& default_execution_id) {
  if (member(metadata, "is_prewarm") == Value(true) && member(metadata, "prewarm_resume") == Value(true)) {
    const Value& parent = member(metadata, "native_parent_execution_id");
    if (parent.is_string() && !parent.get_ref<const std::string&>().empty()) return parent.get<std::string>();
  }
  return default_execution_id;
}

asio::awaitable<std::optional<CloseTicket>> claim_close(RuntimeRegistry& registry, const std::string& key,
                                                        SessionCloseReason reason, IdentityGeneration generation) {
  auto locking = registry.lock();
  auto table = co_await std::move(locking);
  RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
  if (!entry || entry->close) co_return std::nullopt;
  entry->close = CloseTicket{IdentityGeneration::random().to_text(), reason};
  co_return entry->close;
}

asio::awaitable<void> run_codex_session_reader(ReaderContext context) {
  Reader reader(std::move(context));
  auto running = reader.run();
  co_await std::move(running);
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport
