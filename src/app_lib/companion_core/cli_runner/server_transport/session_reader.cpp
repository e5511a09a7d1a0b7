#include "app_lib/companion_core/cli_runner/server_transport/session_reader.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/agent_errors.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/close_coordinator.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session_reader.hpp"
#include "app_lib/companion_core/cli_runner/compaction_report.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/idle_maintenance.hpp"
#include "app_lib/companion_core/cli_runner/native_input.hpp"
#include "app_lib/companion_core/cli_runner/native_permissions.hpp"
#include "app_lib/companion_core/cli_runner/questions.hpp"
#include "app_lib/companion_core/cli_runner/start_data.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/subagents.hpp"
#include "app_lib/companion_core/cli_runner/unsolicited_turn.hpp"
#include "app_lib/companion_core/execution_trace.hpp"

namespace app_lib::companion_core::cli_runner::server_transport {

namespace {

constexpr std::string_view kFirstEventMark = "opencode_first_event";
constexpr std::string_view kFirstTextMark = "opencode_first_text";

std::string text_or_empty(const Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t non_negative(const Value& v, std::string_view key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  if (it == v.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

bool is_prewarm_id(std::string_view id) { return id.size() >= 8 && id.starts_with("prewarm-"); }

// An assistant event with a non-blank text block.
bool has_assistant_text(const Value& event) {
  if (text_or_empty(event, "type") != "assistant") return false;
  const Value* content = nullptr;
  try {
    content = &event.at(Value::json_pointer("/message/content"));
  } catch (const std::exception&) {
    return false;
  }
  if (!content->is_array()) return false;
  for (const auto& block : *content) {
    if (text_or_empty(block, "type") != "text") continue;
    const std::string text = text_or_empty(block, "text");
    if (text.find_first_not_of(" \t\r\n\f\v") != std::string::npos) return true;
  }
  return false;
}

class Reader {
 public:
  Reader(ReaderStart start, SessionEvents events, std::shared_ptr<OpenCodeChildTree> tree, ReaderHooks hooks)
      : start_(std::move(start)), events_(std::move(events)), tree_(std::move(tree)), hooks_(std::move(hooks)) {}

  Task<void> run() {
    generation_ = start_.generation;
    if (!generation_) {
      auto locking = runner().registry_handle()->lock();
      auto table = co_await std::move(locking);
      if (auto it = table->entries.find(start_.registry_key); it != table->entries.end())
        generation_ = it->second.generation;
    }
    if (generation_) {
      for (;;) {
        auto receiving = base::async::receive(*events_);
        auto received = co_await std::move(receiving);
        if (!received || is_events_end(*received)) break;
        auto handling = handle(std::move(*received));
        if (!co_await std::move(handling)) break;
      }
    }
    events_->close();
    auto ending = end();
    co_await std::move(ending);
  }

 private:
  CliRunner& runner() { return *start_.runner; }

  // False when the runtime is gone or replaced.
  Task<bool> handle(Value event) {
    const std::string type = text_or_empty(event, "type");
    // Compaction notices are bookkeeping of the runtime, not turn activity.
    if (type == "__native_context_compacted") {
      auto reporting = compaction_report::send_compaction_report(compaction_slot_, runner(), start_.registry_key,
                                                                 *generation_, std::nullopt);
      co_await std::move(reporting);
      co_return true;
    }
    auto compaction = compaction_failure_text(event);
    if (!std::holds_alternative<CompactionNone>(compaction)) {
      std::optional<std::string> failure;
      if (auto* failed = std::get_if<CompactionFailed>(&compaction)) failure = failed->error;
      auto finishing = idle_maintenance::finish_idle_compaction(start_.runner, start_.registry_key, *generation_,
                                                                std::move(failure));
      co_await std::move(finishing);
      co_return true;
    }
    std::string execution_id;
    {
      auto locking = runner().registry_handle()->lock();
      auto table = co_await std::move(locking);
      auto* entry = runtime_registry::find_entry(*table, start_.registry_key, *generation_);
      if (!entry) co_return false;
      entry->last_activity = runner().clock().now();
      execution_id = entry->execution_id;
    }
    if (!first_event_traced_) {
      execution_trace::checkpoint(execution_id, kFirstEventMark);
      first_event_traced_ = true;
    }
    is_progress_event(progress_, execution_id, event);
    if (type == "__native_notice_turn") {
      auto handling = unsolicited(execution_id);
      co_await std::move(handling);
      co_return true;
    }
    if (type == "__native_input_taken") {
      auto joining = native_input::join_running_turn(runner(), start_.registry_key, *generation_,
                                                     text_or_empty(event, "input_id"));
      co_await std::move(joining);
      co_return true;
    }
    if (questions::detect_native_question(event, start_.runner, start_.registry_key, *generation_, execution_id))
      co_return true;
    if (type == "__native_permission_rejected") {
      if (!is_prewarm_id(execution_id)) {
        auto sending = runner().send(native_permissions::execution_warning_frame(event, execution_id));
        co_await std::move(sending);
      }
      co_return true;
    }
    if (type.starts_with("__")) co_return true;  // the transport's own markers are never forwarded
    if (type == "native_subagent") {
      auto forwarding = forward_subagent(std::move(event));
      co_await std::move(forwarding);
      co_return true;
    }
    for (auto& converted : convert_event(event)) {
      auto handling = handle_converted(std::move(converted), execution_id);
      co_await std::move(handling);
    }
    co_return true;
  }

  Task<void> unsolicited(const std::string& execution_id) {
    if (is_prewarm_id(execution_id)) co_return;
    {
      auto locking = runner().registry_handle()->lock();
      auto table = co_await std::move(locking);
      auto* entry = runtime_registry::find_entry(*table, start_.registry_key, *generation_);
      if (!entry) co_return;
      const auto& meta = entry->metadata;
      if (meta.is_object() && meta.contains("_korvel_auto_compaction_running") &&
          meta["_korvel_auto_compaction_running"] == true)
        co_return;
    }
    unsolicited_turn::UnsolicitedTurnServices services;
    services.registry = runner().registry_handle().get();
    services.clock = &runner().clock();
    std::shared_ptr<CliRunner> owner = start_.runner;
    services.send = [owner](Value frame) -> Task<bool> {
      auto sending = owner->send(std::move(frame));
      co_await std::move(sending);
      co_return true;
    };
    auto handling = unsolicited_turn::handle_unsolicited_turn(services, start_.registry_key, *generation_,
                                                              execution_id, start_.session_id);
    if (co_await std::move(handling)) turn_returned_ = false;
  }

  Task<void> forward_subagent(Value event) {
    const Value* native_id = event.contains("native_id") ? &event["native_id"] : nullptr;
    const Value* status = event.contains("status") ? &event["status"] : nullptr;
    std::string execution_id;
    {
      auto locking = runner().registry_handle()->lock();
      auto table = co_await std::move(locking);
      auto* entry = runtime_registry::find_entry(*table, start_.registry_key, *generation_);
      if (!entry) co_return;
      if (native_id && native_id->is_string() && status && status->is_string()) {
        Value& meta = entry->metadata;
        if (!meta.is_object()) meta = Value::object();
        if (!meta.contains("_native_subagent_states") || !meta["_native_subagent_states"].is_object()) {
          meta["_native_subagent_states"] = Value::object();
        }
        meta["_native_subagent_states"][native_id->get<std::string>()] = *status;
        std::uint64_t active = 0;
        for (const auto& s : meta["_native_subagent_states"]) {
          if (s == "running" || s == "waiting_approval") ++active;
        }
        meta["_native_subagents_active"] = active;
      }
      execution_id = codex_transport::prewarm_resume_parent_id(entry->metadata, entry->execution_id);
      if (tree_) {
        std::lock_guard lock(tree_->mutex);  // registry, then tree
        execution_id = subagents::execution_for_native_child(
            *tree_, native_id && native_id->is_string() ? native_id->get<std::string>() : std::string(), execution_id);
      }
    }
    auto sending = runner().send(
        Value{{"type", "stream.event"}, {"data", {{"execution_id", execution_id}, {"event", std::move(event)}}}});
    co_await std::move(sending);
  }

  Task<void> handle_converted(Value converted, const std::string& execution_id) {
    if (hooks_.capture_turn_event) {
      auto capturing = hooks_.capture_turn_event(start_.registry_key, *generation_, converted);
      if (co_await std::move(capturing)) co_return;
    }
    if (converted.value("type", "") == "result") {
      auto closing = close_turn(std::move(converted), execution_id);
      co_await std::move(closing);
      co_return;
    }
    if (is_prewarm_id(execution_id)) co_return;
    if (!first_text_traced_ && has_assistant_text(converted)) {
      execution_trace::checkpoint(execution_id, kFirstTextMark);
      first_text_traced_ = true;
    }
    auto sending = runner().send(
        Value{{"type", "stream.event"}, {"data", {{"execution_id", execution_id}, {"event", std::move(converted)}}}});
    co_await std::move(sending);
  }

  Task<void> close_turn(Value result, const std::string& execution_id) {
    turn_returned_ = true;
    // One terminal frame per execution: a further result of an execution this reader has ended
    // sends none, even once the runtime's idle bookkeeping has let the claim go.
    const bool ended_before = !ended_.first_end(execution_id);
    const bool failed = result.contains("is_error") && result["is_error"] == true;
    if (failed) {
      const std::string error = extract_result_error(result);
      std::string kind = text_or_empty(result, "error_kind");
      if (!result.contains("error_kind") || !result["error_kind"].is_string()) kind = classify_cli_error(error);
      Value frame = lifecycle::build_execution_failed_frame(execution_id, error, kind);
      frame["data"]["prompt_not_started"] = !(progress_.execution_id == execution_id && progress_.saw_progress);
      if (!ended_before) {
        auto sending = runner().send_terminal(execution_id, std::move(frame));
        if (co_await std::move(sending)) execution_trace::finish(execution_id, "failed");
      }
    } else {
      Value usage = result.contains("usage") ? result["usage"] : Value::object();
      const std::uint64_t used = non_negative(usage, "context_used_tokens");
      const std::uint64_t window = non_negative(usage, "context_window_max");
      {
        auto locking = runner().registry_handle()->lock();
        auto table = co_await std::move(locking);
        if (auto* entry = runtime_registry::find_entry(*table, start_.registry_key, *generation_))
          update_auto_compaction_state(entry->metadata, used, window);
      }
      if (!ended_before) {
        auto sending = runner().send_terminal(
            execution_id, lifecycle::build_execution_completed_frame(execution_id, start_.session_id, usage, 0.0));
        if (co_await std::move(sending)) execution_trace::finish(execution_id, "completed");
      }
    }
    auto stepping = after_turn();
    co_await std::move(stepping);
    if (queued_turn_started_) turn_returned_ = false;
    runner().parked_starts().wake();
  }

  Task<void> after_turn() {
    queued_turn_started_ = false;
    for (;;) {
      auto refreshing = runner().after_turn_refresh(start_.registry_key, *generation_);
      auto outcome = co_await std::move(refreshing);
      using Kind = AfterTurnOutcome::Kind;
      switch (outcome.kind) {
        case Kind::Unchanged: co_return;
        case Kind::NowIdle: {
          auto noting = idle_maintenance::note_turn_for_idle_maintenance(start_.runner, start_.registry_key,
                                                                         *generation_);
          co_await std::move(noting);
          co_return;
        }
        case Kind::Retire: {
          auto closing = runner().close_after_turn(start_.registry_key, *generation_);
          co_await std::move(closing);
          co_return;
        }
        case Kind::NextTurnStarted: queued_turn_started_ = true; co_return;
        case Kind::ActivationFailed: {
          base::log::error(kRunnerTarget, "queued identity activation failed for {}: {}", start_.registry_key,
                           outcome.error);
          // The terminal claim goes first, so this execution is never reported twice.
          if (!outcome.execution_id.empty()) {
            auto failing = runner().fail_execution_once(outcome.execution_id, "Exact execution identity unavailable",
                                                        "identity_binding_failed");
            co_await std::move(failing);
          }
          continue;
        }
        case Kind::DeliveryFailed: {
          auto failing = runner().fail_execution(start_.registry_key, *generation_, outcome.execution_id,
                                                 "Transport error: " + outcome.error, "transport_error");
          co_await std::move(failing);
          co_return;
        }
      }
      co_return;
    }
  }

  Task<void> end() {
    if (generation_) {
      if (!turn_returned_) {
        std::optional<std::string> execution_id;
        {
          auto locking = runner().registry_handle()->lock();
          auto table = co_await std::move(locking);
          if (auto* entry = runtime_registry::find_entry(*table, start_.registry_key, *generation_))
            execution_id = entry->execution_id;
        }
        if (execution_id) {
          auto failing = runner().fail_execution_once(*execution_id, std::string(kCurrentTurnEnded), "session_error");
          co_await std::move(failing);
        }
      }
      auto claiming = close_coordinator::claim_close(runner().runtime_registry(), start_.registry_key,
                                                     SessionCloseReason::ProcessExit, *generation_);
      if (auto ticket = co_await std::move(claiming)) {
        auto closing = runner().run_claimed_close(start_.registry_key, *ticket);
        co_await std::move(closing);
      }
    }
    base::log::info(kRunnerTarget, "Server session {} reader finished", start_.registry_key);
  }

  ReaderStart start_;
  SessionEvents events_;
  std::shared_ptr<OpenCodeChildTree> tree_;
  ReaderHooks hooks_;
  std::optional<IdentityGeneration> generation_;
  ProgressTracker progress_;
  compaction_report::ReportSlot compaction_slot_;
  LastEndedExecution ended_;
  bool turn_returned_ = false;
  bool first_event_traced_ = false;
  bool first_text_traced_ = false;
  bool queued_turn_started_ = false;
};

}  // namespace

Task<void> run_server_session_reader(ReaderStart start, SessionEvents events,
                                     std::shared_ptr<RuntimeTransport> session, ReaderHooks hooks) {
  std::shared_ptr<OpenCodeChildTree> tree;
  if (auto* handle = dynamic_cast<OpenCodeNativeHandle*>(session.get())) tree = handle->core()->tree;
  // The handle is not kept: its stream slot holds a sender, and the channel must be able to end.
  session.reset();
  if (!events || !start.runner) co_return;
  auto reader = std::make_shared<Reader>(std::move(start), std::move(events), std::move(tree), std::move(hooks));
  auto running = reader->run();
  co_await std::move(running);
}

}  // namespace app_lib::companion_core::cli_runner::server_transport
