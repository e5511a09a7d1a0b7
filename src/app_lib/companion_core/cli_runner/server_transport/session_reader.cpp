#include "app_lib/companion_core/cli_runner/server_transport/session_reader.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/agent_errors.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/start_data.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/subagents.hpp"

namespace app_lib::companion_core::cli_runner::server_transport {

namespace {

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

class Reader {
 public:
  Reader(ReaderStart start, SessionEvents events, std::shared_ptr<OpenCodeChildTree> tree,
         std::optional<ServerAccess> access)
      : start_(std::move(start)), events_(std::move(events)), tree_(std::move(tree)), access_(std::move(access)) {}

  Task<void> run() {
    for (;;) {
      auto receiving = base::async::receive(*events_);
      auto received = co_await std::move(receiving);
      if (!received || is_events_end(*received)) break;
      auto handling = handle(std::move(*received));
      if (!co_await std::move(handling)) break;
    }
    events_->close();
    auto ending = end();
    co_await std::move(ending);
  }

 private:
  // False when the runtime is gone or replaced.
  Task<bool> handle(Value event) {
    const std::string type = text_or_empty(event, "type");
    if (type == "__native_context_compacted" || type == "korvel.compaction.completed" ||
        type == "korvel.compaction.failed") {
      base::log::info(kTarget, "OpenCode compaction notice {} for {}", type, start_.registry_key);
      co_return true;
    }
    std::string execution_id;
    {
      auto locking = start_.runner->registry_handle()->lock();
      auto table = co_await std::move(locking);
      auto it = table->entries.find(start_.registry_key);
      if (it == table->entries.end()) co_return false;
      if (!generation_) generation_ = it->second.generation;
      if (it->second.generation != *generation_) co_return false;
      it->second.last_activity = start_.runner->clock().now();
      execution_id = it->second.execution_id;
    }
    is_progress_event(progress_, execution_id, event);
    if (type == "__native_question") {
      auto declining = decline_question(event);
      co_await std::move(declining);
      co_return true;
    }
    if (type == "__native_notice_turn" || type == "__native_input_taken" || type == "__turn_activity" ||
        type.starts_with("__")) {
      co_return true;
    }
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

  // No question machinery answers the agent's own questions in this build: the question is
  // rejected so the agent goes on instead of waiting for an answer that never comes.
  Task<void> decline_question(const Value& event) {
    const Value id = event.contains("request_id") ? event["request_id"] : Value(nullptr);
    if (!id.is_string() || !access_) co_return;
    base::log::warn(kTarget, "OpenCode question {} of session {} rejected: questions cannot be shown in this build",
                    id.get<std::string>(), text_or_empty(event, "native_id"));
    auto rejecting = post_opencode_json(*access_, {"question", id.get<std::string>(), "reject"}, std::nullopt);
    auto rejected = co_await std::move(rejecting);
    if (!rejected) base::log::warn(kTarget, "OpenCode question rejection failed: {}", rejected.error());
  }

  Task<void> forward_subagent(Value event) {
    const Value* native_id = event.contains("native_id") ? &event["native_id"] : nullptr;
    const Value* status = event.contains("status") ? &event["status"] : nullptr;
    std::string execution_id;
    {
      auto locking = start_.runner->registry_handle()->lock();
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
      execution_id = entry->execution_id;
      if (tree_) {
        std::lock_guard lock(tree_->mutex);
        execution_id = subagents::execution_for_native_child(
            *tree_, native_id && native_id->is_string() ? native_id->get<std::string>() : std::string(), execution_id);
      }
    }
    auto sending = start_.runner->send(
        Value{{"type", "stream.event"}, {"data", {{"execution_id", execution_id}, {"event", std::move(event)}}}});
    co_await std::move(sending);
  }

  Task<void> handle_converted(Value converted, const std::string& execution_id) {
    if (converted.value("type", "") == "result") {
      auto closing = close_turn(std::move(converted), execution_id);
      co_await std::move(closing);
      co_return;
    }
    if (execution_id.starts_with("prewarm-")) co_return;
    auto sending = start_.runner->send(
        Value{{"type", "stream.event"}, {"data", {{"execution_id", execution_id}, {"event", std::move(converted)}}}});
    co_await std::move(sending);
  }

  Task<void> close_turn(Value result, const std::string& execution_id) {
    turn_returned_ = true;
    auto& runner = *start_.runner;
    const bool failed = result.contains("is_error") && result["is_error"] == true;
    if (failed) {
      const std::string error = extract_result_error(result);
      std::string kind = text_or_empty(result, "error_kind");
      if (!result.contains("error_kind") || !result["error_kind"].is_string()) kind = classify_cli_error(error);
      Value frame = lifecycle::build_execution_failed_frame(execution_id, error, kind);
      frame["data"]["prompt_not_started"] = !(progress_.execution_id == execution_id && progress_.saw_progress);
      auto sending = runner.send_terminal(execution_id, std::move(frame));
      co_await std::move(sending);
    } else {
      Value usage = result.contains("usage") ? result["usage"] : Value::object();
      const std::uint64_t used = non_negative(usage, "context_used_tokens");
      const std::uint64_t window = non_negative(usage, "context_window_max");
      {
        auto locking = runner.registry_handle()->lock();
        auto table = co_await std::move(locking);
        if (auto* entry = runtime_registry::find_entry(*table, start_.registry_key, *generation_)) {
          update_auto_compaction_state(entry->metadata, used, window);
          if (entry->queue.empty()) entry->idle = true;
        }
      }
      auto sending = runner.send_terminal(
          execution_id, lifecycle::build_execution_completed_frame(execution_id, start_.session_id, usage, 0.0));
      co_await std::move(sending);
    }
    runner.parked_starts().wake();
  }

  Task<void> end() {
    auto& runner = *start_.runner;
    if (generation_) {
      std::string execution_id;
      bool present = false;
      {
        auto locking = runner.registry_handle()->lock();
        auto table = co_await std::move(locking);
        if (auto* entry = runtime_registry::find_entry(*table, start_.registry_key, *generation_)) {
          present = true;
          execution_id = entry->execution_id;
        }
      }
      if (present && !turn_returned_) {
        auto failing = runner.fail_execution_once(execution_id, std::string(kCurrentTurnEnded), "session_error");
        co_await std::move(failing);
      }
      if (present) {
        auto stopping =
            runner.stop_runtime_generation(start_.registry_key, *generation_, SessionCloseReason::ProcessExit);
        co_await std::move(stopping);
      }
    } else {
      // No event was ever accepted: the runtime as registered now is the one this reader serves.
      std::optional<IdentityGeneration> generation;
      std::string execution_id;
      {
        auto locking = runner.registry_handle()->lock();
        auto table = co_await std::move(locking);
        auto it = table->entries.find(start_.registry_key);
        if (it != table->entries.end() && it->second.execution_id == start_.execution_id) {
          generation = it->second.generation;
          execution_id = it->second.execution_id;
        }
      }
      if (generation) {
        auto failing = runner.fail_execution_once(execution_id, std::string(kCurrentTurnEnded), "session_error");
        co_await std::move(failing);
        auto stopping = runner.stop_runtime_generation(start_.registry_key, *generation, SessionCloseReason::ProcessExit);
        co_await std::move(stopping);
      }
    }
    base::log::info(kRunnerTarget, "Server session {} reader finished", start_.registry_key);
  }

  ReaderStart start_;
  SessionEvents events_;
  std::shared_ptr<OpenCodeChildTree> tree_;
  std::optional<ServerAccess> access_;
  std::optional<IdentityGeneration> generation_;
  ProgressTracker progress_;
  bool turn_returned_ = false;
};

}  // namespace

Task<void> run_server_session_reader(ReaderStart start, SessionEvents events,
                                     std::shared_ptr<RuntimeTransport> session) {
  std::shared_ptr<OpenCodeChildTree> tree;
  std::optional<ServerAccess> access;
  if (auto* handle = dynamic_cast<OpenCodeNativeHandle*>(session.get())) {
    tree = handle->core()->tree;
    access = handle->core()->access;
  }
  // The handle is not kept: its stream slot holds a sender, and the channel must be able to end.
  session.reset();
  if (!events || !start.runner) co_return;
  auto reader = std::make_shared<Reader>(std::move(start), std::move(events), std::move(tree), std::move(access));
  auto running = reader->run();
  co_await std::move(running);
}

}  // namespace app_lib::companion_core::cli_runner::server_transport
