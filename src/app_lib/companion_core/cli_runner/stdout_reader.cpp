#include "app_lib/companion_core/cli_runner/stdout_reader.hpp"

#include <exception>

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/execution_trace.hpp"
#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "app_lib/companion_core/cli_runner/agent_errors.hpp"
#include "app_lib/companion_core/cli_runner/claude_initialize.hpp"
#include "app_lib/companion_core/cli_runner/claude_native.hpp"
#include "app_lib/companion_core/cli_runner/claude_stream_lines.hpp"
#include "app_lib/companion_core/cli_runner/claude_tool_use_owners.hpp"
#include "app_lib/companion_core/cli_runner/cli_prefix.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/native_children.hpp"
#include "app_lib/companion_core/cli_runner/native_input.hpp"
#include "app_lib/companion_core/cli_runner/native_liveness.hpp"
#include "app_lib/companion_core/cli_runner/start_data.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader_support.hpp"
#include "app_lib/companion_core/cli_runner/stream_event_identity.hpp"
#include "app_lib/companion_core/cli_runner/transcript_backfill.hpp"
#include "app_lib/companion_core/cli_runner/unsolicited_turn.hpp"

namespace app_lib::companion_core::cli_runner::stdout_reader {

namespace {

bool is_prewarm_id(std::string_view id) { return id.size() >= 8 && id.starts_with("prewarm-"); }

const Value* reader_member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool flag_true(const Value& object, std::string_view key) {
  const Value* v = reader_member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::string type_of(const Value& line) {
  const Value* t = reader_member(line, "type");
  return t && t->is_string() ? t->get<std::string>() : std::string();
}

struct Reader {
  ReaderContext ctx;
  std::string current;
  std::string cli_session_id;
  bool result_seen = false;
  bool raw_mark = false;
  bool text_mark = false;
  stream_event_identity::StreamTextState text;
  ContextUsageTracker usage;
  ProgressTracker progress;
  claude_native::ClaudeSubagentTracker tracker;
  std::map<std::string, std::string> first_identities;
  std::optional<Value> retry_payload;

  CliRunner& runner() { return *ctx.runner; }
  RuntimeRegistry& registry() { return ctx.runner->runtime_registry(); }

  boost::asio::awaitable<void> send(Value frame) {
    auto sending = ctx.runner->send(std::move(frame));
    co_await std::move(sending);
  }

  // Claims the execution's terminal report; true for the first claim.
  boost::asio::awaitable<bool> claim(const std::string& execution_id) {
    auto locking = registry().lock();
    auto table = co_await std::move(locking);
    co_return runtime_registry::claim_session_once(*table, execution_id);
  }

  boost::asio::awaitable<void> forward(const std::string& execution_id, Value event) {
    auto sending = send(native_liveness::build_stream_event_frame(execution_id, std::move(event)));
    co_await std::move(sending);
  }

  // The line pipeline; true when the reader must stop reading (a stale-session retry).
  boost::asio::awaitable<bool> handle(Value line);
  boost::asio::awaitable<bool> close_turn_on_result(const Value& line);
  boost::asio::awaitable<void> finish_reader();
};

boost::asio::awaitable<bool> Reader::handle(Value line) {
  // 1. Registry step.
  bool compaction = false;
  IdleCompactionOutcome outcome = CompactionPending{};
  UnsolicitedInputs inputs;
  {
    auto locking = registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx.key, ctx.generation);
    if (!entry) co_return false;
    entry->last_activity = runner().clock().now();
    note_compact_capability(entry->metadata, line);
    compaction = flag_true(entry->metadata, "_korvel_auto_compaction_running");
    if (compaction) outcome = idle_compaction_outcome(entry->metadata, line);
    track_turn_notifications(entry->metadata, line);
    inputs.idle_unclaimed_not_prewarm = entry->idle && !entry->close && !entry->is_prewarm();
    inputs.execution_claimed = table->claimed.contains(entry->execution_id);
    inputs.notifications_pending = non_negative(entry->metadata, "_native_turn_notifications").value_or(0) > 0;
    inputs.control_turn = flag_true(entry->metadata, "_native_control_turn");
    current = entry->execution_id;
  }
  // 2. A line of an idle compaction is bookkeeping only.
  if (compaction) {
    claude_tool_use_owners::record_tool_uses(ctx.generation, line);
    if (!std::holds_alternative<CompactionPending>(outcome)) {
      if (ctx.hooks.finish_idle_compaction) {
        auto finishing = ctx.hooks.finish_idle_compaction(ctx.key, ctx.generation, outcome);
        co_await std::move(finishing);
      }
      auto locking = registry().lock();
      auto table = co_await std::move(locking);
      RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx.key, ctx.generation);
      if (entry && !entry->idle && !entry->close) result_seen = false;
    }
    co_return false;
  }
  // 3. A turn the agent started by itself.
  if (is_unsolicited_output(line, inputs)) {
    unsolicited_turn::UnsolicitedTurnServices services;
    services.registry = &registry();
    services.clock = &runner().clock();
    std::shared_ptr<CliRunner> runner_ref = ctx.runner;
    services.send = [runner_ref](Value frame) -> boost::asio::awaitable<bool> {
      auto sending = runner_ref->send(std::move(frame));
      co_await std::move(sending);
      co_return true;
    };
    auto handling = unsolicited_turn::handle_unsolicited_turn(services, ctx.key, ctx.generation, current, cli_session_id);
    if (auto next = co_await std::move(handling)) {
      current = *next;
      result_seen = false;
    }
  }
  // 4. Tool-call attribution.
  claude_tool_use_owners::record_tool_uses(ctx.generation, line);
  // 5. A follow-up written into the running turn was taken in.
  if (auto uuid = replayed_user_uuid(line)) {
    auto joining = native_input::join_running_turn(runner(), ctx.key, ctx.generation, *uuid);
    co_await std::move(joining);
  }
  // 6. Sub-agents.
  if (ctx.hooks.collect_subagent_events) {
    std::optional<SubagentPass> pass;
    {
      auto locking = registry().lock();
      auto table = co_await std::move(locking);
      if (RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx.key, ctx.generation))
        pass = ctx.hooks.collect_subagent_events(tracker, entry->metadata, current, line);
    }
    if (pass) {
      if (type_of(line) == "result") {
        auto changes = claude_native::subagent_context_windows(tracker.usage, line);
        for (auto& event : claude_native::subagent_context_usage_events(tracker, changes))
          pass->events.push_back(std::move(event));
      }
      for (auto& event : pass->events) {
        const Value* native = reader_member(event, "native_id");
        const std::string native_id = native && native->is_string() ? native->get<std::string>() : std::string();
        const std::string target =
            native_children::first_identity_for_native_id(first_identities, native_id, pass->execution_id);
        auto forwarding = forward(target, std::move(event));
        co_await std::move(forwarding);
      }
      if (pass->consumed || !pass->events.empty()) {
        publish_active_subagents(ctx.generation, tracker, first_identities);
        native_worker_signal().raise();
      }
      if (pass->consumed) co_return false;
    }
  }
  // 7. Context usage; a compact boundary of the main agent is reported.
  if (observe_context_usage(usage, current, line) && ctx.hooks.send_compaction_report) {
    auto reporting = ctx.hooks.send_compaction_report(ctx.key, ctx.generation);
    co_await std::move(reporting);
  }
  // 8. Progress, built-in tools, cold prompt cache.
  (void)is_progress_event(progress, current, line);
  claude_init_tools::warn_missing_builtin_tools(current, line);
  cli_prefix::check_cold_resume(ctx.key, line);
  // 9. Questions of the agent.
  if (ctx.hooks.detect_native_question && ctx.hooks.detect_native_question(line, ctx.key, current)) co_return false;
  // 10. Turn capture.
  if (ctx.hooks.capture_turn_event) {
    auto capturing = ctx.hooks.capture_turn_event(ctx.key, ctx.generation, line);
    if (co_await std::move(capturing)) co_return false;
  }
  // 11. First raw line.
  if (!raw_mark) {
    raw_mark = true;
    execution_trace::checkpoint(current, "first_raw_cli_event");
  }
  // 12. Streamed text becomes a partial assistant event.
  if (auto partial = stream_event_identity::accumulate_stream_text(text, line)) {
    if (is_prewarm_id(current)) co_return false;
    if (!text_mark) {
      text_mark = true;
      execution_trace::checkpoint(current, "first_forwarded_assistant_text");
    }
    auto forwarding = forward(current, std::move(*partial));
    co_await std::move(forwarding);
    co_return false;
  }
  // 13. By type.
  if (type_of(line) == "result") {
    auto closing = close_turn_on_result(line);
    co_return co_await std::move(closing);
  }
  if (is_prewarm_id(current)) co_return false;
  if (auto warning = tool_rejection_warning(line)) {
    Value frame = Value{{"type", "execution.warning"},
                        {"data", Value{{"execution_id", current}, {"warning", *warning}, {"warning_kind", "tool_rejected"}}}};
    auto sending = send(std::move(frame));
    co_await std::move(sending);
  }
  if (!text_mark && type_of(line) == "assistant") {
    const Value* message = reader_member(line, "message");
    const Value* content = message ? reader_member(*message, "content") : nullptr;
    if (content && has_visible_text(*content)) {
      text_mark = true;
      execution_trace::checkpoint(current, "first_forwarded_assistant_text");
    }
  }
  auto forwarding = forward(current, stream_event_identity::stamp_assistant_identity(text, std::move(line)));
  co_await std::move(forwarding);
  co_return false;
}

boost::asio::awaitable<bool> Reader::close_turn_on_result(const Value& line) {
  result_seen = true;
  const bool is_error = flag_true(line, "is_error") || reader_member(line, "error") != nullptr;
  if (is_error) {
    if (!is_prewarm_id(current)) {
      const std::string error = extract_result_error(line);
      {
        auto locking = registry().lock();
        auto table = co_await std::move(locking);
        if (RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx.key, ctx.generation))
          retry_payload = stdout_reader_support::stale_session_retry(entry->metadata, current, error);
      }
      if (retry_payload) {
        base::log::warn(kTarget, "Claude session {} is stale; retrying execution {} fresh", ctx.key, current);
        co_return true;
      }
      auto claiming = claim(current);
      if (co_await std::move(claiming)) {
        execution_trace::finish(current, "failed");
        const bool not_started = progress.execution_id != current || !progress.saw_progress;
        Value frame = Value{{"type", "execution.failed"},
                            {"data", Value{{"execution_id", current},
                                           {"error", error},
                                           {"error_kind", result_error_kind(line, error)},
                                           {"prompt_not_started", not_started}}}};
        auto sending = send(std::move(frame));
        co_await std::move(sending);
      }
    }
  } else {
    Value usage_record = normalize_usage(reader_member(line, "usage"));
    std::optional<std::string> model;
    bool decided = false;
    for (auto key : {"model", "model_name"}) {
      const Value* m = reader_member(usage_record, key);
      if (!m) continue;
      decided = true;
      if (m->is_string() && !m->get_ref<const std::string&>().empty()) model = m->get<std::string>();
      break;
    }
    (void)decided;
    if (!model) model = result_model(usage.model, line);
    if (!model) {
      auto locking = registry().lock();
      auto table = co_await std::move(locking);
      if (RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx.key, ctx.generation)) {
        const Value* m = reader_member(entry->metadata, "model");
        if (m && m->is_string()) model = m->get<std::string>();
      }
    }
    if (model && usage_record.is_object()) usage_record["model"] = *model;
    add_context_usage(usage, line, usage_record);
    double cost = 0.0;
    if (const Value* c = reader_member(line, "cost_usd")) {
      if (c->is_number_float()) cost = c->get<double>();
      else if (c->is_number_unsigned()) cost = static_cast<double>(c->get<std::uint64_t>());
      else if (c->is_number_integer()) cost = static_cast<double>(c->get<std::int64_t>());
    }
    const auto used = non_negative(usage_record, "context_used_tokens");
    const auto window = non_negative(usage_record, "context_window_max");
    auto claiming = claim(current);
    if (co_await std::move(claiming)) {
      execution_trace::finish(current, "completed");
      auto sending =
          send(lifecycle::build_execution_completed_frame(current, cli_session_id, std::move(usage_record), cost));
      co_await std::move(sending);
    }
    if (used && window) {
      auto locking = registry().lock();
      auto table = co_await std::move(locking);
      if (RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx.key, ctx.generation))
        (void)update_auto_compaction_state(entry->metadata, *used, *window);
    }
  }
  // 5. The queued follow-ups.
  auto draining = stdout_reader_support::drain_queued_follow_up(ctx);
  const auto drained = co_await std::move(draining);
  if (drained == stdout_reader_support::DrainOutcome::TurnStarted) {
    result_seen = false;
    if (ctx.turn_end) ctx.turn_end();
  } else if (drained == stdout_reader_support::DrainOutcome::NoTurn) {
    if (ctx.hooks.note_turn_for_idle_maintenance) {
      auto noting = ctx.hooks.note_turn_for_idle_maintenance(ctx.key, ctx.generation);
      co_await std::move(noting);
    }
    if (ctx.turn_end) ctx.turn_end();
  }
  co_return false;
}

boost::asio::awaitable<void> Reader::finish_reader() {
  // Give a child whose output just ended a moment to exit, so its exit code is the one reported.
  std::shared_ptr<AgentChild> child;
  {
    auto locking = registry().lock();
    auto table = co_await std::move(locking);
    if (RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx.key, ctx.generation)) child = entry->child;
  }
  if (child && !retry_payload) {
    const auto until = base::async::real_clock().now() + kExitGrace;
    while (child->state() == ChildState::Running && base::async::real_clock().now() < until) {
      auto sleeping = base::async::real_clock().sleep_for(std::chrono::milliseconds(5));
      co_await std::move(sleeping);
    }
  }
  // 1. Teardown list.
  std::vector<claude_native_history::StoppedWorkerRecord> teardown;
  {
    auto locking = registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx.key, ctx.generation);
    if (!entry || !claude_native::runtime_still_running(*entry))
      teardown = claude_native::active_subagent_records(tracker, first_identities);
  }
  // 2. Report workers left running.
  withdraw_active_subagents(ctx.generation);
  {
    std::shared_ptr<CliRunner> runner_ref = ctx.runner;
    native_liveness::FrameSender sender = [runner_ref](Value frame)
        -> boost::asio::awaitable<std::expected<void, std::string>> {
      auto sending = runner_ref->send(std::move(frame));
      co_await std::move(sending);
      co_return std::expected<void, std::string>{};
    };
    auto reporting = native_liveness::report_teardown(sender, ctx.key, std::move(teardown));
    co_await std::move(reporting);
  }
  // 3. The output ended during an idle compaction: idle maintenance takes over.
  bool compaction = false;
  {
    auto locking = registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx.key, ctx.generation);
    compaction = entry && flag_true(entry->metadata, "_korvel_auto_compaction_running");
  }
  if (compaction) {
    if (ctx.hooks.retire_idle_runtime) {
      auto retiring = ctx.hooks.retire_idle_runtime(ctx.key, ctx.generation, std::string(kExitedDuringCompaction));
      co_await std::move(retiring);
    }
    claude_tool_use_owners::close_runtime(ctx.generation);
    co_return;
  }
  // 4, 5. A turn without its result.
  if (!result_seen) {
    std::optional<std::pair<std::string, int>> unfinished;
    {
      auto locking = registry().lock();
      auto table = co_await std::move(locking);
      if (RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx.key, ctx.generation)) {
        int code = -1;
        if (entry->child) {
          if (auto status = entry->child->exit_status(); status && status->code) code = *status->code;
        }
        unfinished.emplace(entry->execution_id, code);
      }
    }
    if (unfinished) {
      const auto& [execution_id, code] = *unfinished;
      if (is_prewarm_id(execution_id)) {
        base::log::info(kTarget, "Prewarm session {} exited before consume (code {})", ctx.key, code);
      } else {
        auto claiming = claim(execution_id);
        if (co_await std::move(claiming)) {
          execution_trace::finish(execution_id, "failed");
          Value frame;
          if (code != 0) {
            frame = Value{{"type", "execution.failed"},
                          {"data", Value{{"execution_id", execution_id},
                                         {"error", "CLI exited with code " + std::to_string(code)}}}};
          } else {
            frame = lifecycle::build_execution_failed_frame(execution_id, std::string(kCurrentTurnEnded),
                                                            "session_error");
          }
          auto sending = send(std::move(frame));
          co_await std::move(sending);
        }
      }
    }
  }
  // 6. Close the runtime. A stale session's turn belongs to its retry: the close must not fail it.
  if (retry_payload) {
    auto locking = registry().lock();
    auto table = co_await std::move(locking);
    if (RuntimeEntry* entry = runtime_registry::find_entry(*table, ctx.key, ctx.generation)) entry->idle = true;
  }
  {
    auto claiming = stdout_reader_support::claim_close(registry(), ctx.key, SessionCloseReason::ProcessExit,
                                                       ctx.generation);
    if (auto ticket = co_await std::move(claiming)) {
      auto closing = runner().run_claimed_close(ctx.key, *ticket);
      co_await std::move(closing);
    }
  }
  // 7. Hand a stale session's execution back to the start.
  if (retry_payload) {
    const Value* id = reader_member(*retry_payload, "execution_id");
    const std::string execution_id = id && id->is_string() ? id->get<std::string>() : std::string();
    const bool handed = ctx.redispatch && ctx.redispatch(std::move(*retry_payload));
    if (!handed) {
      execution_trace::finish(execution_id, "failed");
      Value frame = Value{{"type", "execution.failed"},
                          {"data", Value{{"execution_id", execution_id},
                                         {"error", std::string(stdout_reader_support::kRetryUnavailable)},
                                         {"error_kind", "session_error"}}}};
      auto sending = send(std::move(frame));
      co_await std::move(sending);
    }
  }
  // 8.
  base::log::info(kTarget, "Session {} stdout reader finished", ctx.key);
  claude_tool_use_owners::close_runtime(ctx.generation);
}

}  // namespace

SubagentStreamState new_stream_state() { return SubagentStreamState{}; }

void publish_active_subagents(const IdentityGeneration& runtime, const claude_native::ClaudeSubagentTracker& tracker,
                              const std::map<std::string, std::string>& first_identities) {
  active_native_workers::store(runtime, claude_native::active_subagent_records(tracker, first_identities));
}

ReaderHooks with_subagent_hooks(ReaderHooks hooks, const std::shared_ptr<CliRunner>& runner) {
  if (!hooks.collect_subagent_events) {
    hooks.collect_subagent_events = [](claude_native::ClaudeSubagentTracker& tracker, Value& metadata,
                                       const std::string& execution_id,
                                       const Value& line) -> std::optional<SubagentPass> {
      return claude_native::collect_subagent_events(tracker, metadata, execution_id, line);
    };
  }
  if (!hooks.start_restore_backfill) {
    std::weak_ptr<CliRunner> weak = runner;
    hooks.start_restore_backfill = [weak](const RuntimeEntry& entry) {
      if (auto owner = weak.lock()) transcript_backfill::start_restore_backfill(owner, entry);
    };
  }
  return hooks;
}

void withdraw_active_subagents(const IdentityGeneration& runtime) { active_native_workers::remove(runtime); }

std::string log_prefix(std::string_view line) { return std::string(base::text::truncate_utf8(line, 200)); }

boost::asio::awaitable<void> run_stdout_reader(ReaderContext context, ClaudeLineReader lines,
                                               std::string collected_output) {
  auto reader = std::make_unique<Reader>();
  reader->ctx = std::move(context);
  // A. Start.
  {
    auto locking = reader->registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, reader->ctx.key, reader->ctx.generation);
    if (!entry) co_return;
    if (reader->ctx.hooks.start_restore_backfill) reader->ctx.hooks.start_restore_backfill(*entry);
    reader->cli_session_id = entry->cli_session_id;
  }
  lines.prepend(collected_output);
  claude_tool_use_owners::open_runtime(reader->ctx.generation);
  // B. Line loop.
  for (;;) {
    auto reading = lines.next_line(reader->ctx.key);
    auto line = co_await std::move(reading);
    if (!line) break;
    if (base::text::trim_white_space(*line).empty()) continue;
    auto parsed = base::json::parse(*line);
    if (!parsed) {
      base::log::warn(kTarget, "stdout JSON parse failed for session {}: {} — line: {}", reader->ctx.key,
                      parsed.error(), log_prefix(*line));
      continue;
    }
    bool stop = false;
    try {
      auto handling = reader->handle(std::move(*parsed));
      stop = co_await std::move(handling);
    } catch (const std::exception& e) {
      // A step that throws loses its line, never the reader.
      base::log::error(kTarget, "stdout line of session {} not handled: {}", reader->ctx.key, e.what());
    }
    if (stop) break;
  }
  auto finishing = reader->finish_reader();
  co_await std::move(finishing);
}

}  // namespace app_lib::companion_core::cli_runner::stdout_reader
