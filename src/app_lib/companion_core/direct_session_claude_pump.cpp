// The stream pump of a headless Claude child: its output lines become direct-session events,
// its background tasks are tracked, its permission requests reach the user, and the child is
// let go once its turn is over.
#include <boost/asio/this_coro.hpp>

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/process/pipe.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/direct_session_claude.hpp"
#include "app_lib/companion_core/direct_session_progress.hpp"

namespace app_lib::companion_core::direct_session_claude_pump {

namespace asio = boost::asio;
namespace dst = direct_session_transport;
using direct_session_claude::ClaudeSessionRecord;
using direct_session_claude::claude_sessions;
using direct_session_claude::Value;

namespace {

// Lines longer than this arrive in pieces that do not parse and are dropped.
inline constexpr std::size_t kMaxLine = 64 * 1024 * 1024;

// The record of the pump's own child, under the held lock; null when it is gone or newer.
ClaudeSessionRecord* own_record(const std::string& thread_id, std::uint64_t generation) {
  auto& records = claude_sessions().records;
  auto it = records.find(thread_id);
  if (it == records.end() || it->second.generation != generation) return nullptr;
  return &it->second;
}

asio::awaitable<void> send(const DirectSessionContext& ctx, const std::string& thread_id, std::string kind,
                           Value payload) {
  auto sending = dst::send_event(ctx, "claude", thread_id, std::move(kind), std::move(payload));
  co_await std::move(sending);
}

}  // namespace

asio::awaitable<void> reap_child(std::shared_ptr<base::process::Child> child, base::async::Clock& clock) {
  if (!child) co_return;
  try {
    auto waiting = base::async::with_timeout(clock, kReapLimit, child->wait());
    auto exited = co_await std::move(waiting);
    if (exited) co_return;
  } catch (const std::exception&) {
    co_return;  // waiting failed: nothing more to do here
  }
  auto ending = dst::end_process(std::move(child));
  co_await std::move(ending);
}

asio::awaitable<void> end_idle_child(std::string thread_id, std::uint64_t generation, base::async::Clock& clock) {
  auto sleeping = clock.sleep_for(kIdleLimit);
  co_await std::move(sleeping);
  std::shared_ptr<base::process::Child> child;
  {
    std::lock_guard lock(claude_sessions().mutex);
    auto* record = own_record(thread_id, generation);
    if (!record || record->stdin_writer) co_return;
    child = std::exchange(record->child, nullptr);
  }
  auto ending = dst::end_process(std::move(child));
  co_await std::move(ending);
}

asio::awaitable<void> pump_claude(DirectSessionContext ctx, std::string thread_id,
                                  std::unique_ptr<base::process::PipeReader> output, std::uint64_t generation) {
  auto ex = co_await asio::this_coro::executor;
  auto& registry = claude_sessions();
  auto& clock = ctx.time();
  bool awaiting_new_turn = false;
  std::optional<base::async::Clock::TimePoint> waiting_since;
  using Kind = ClaudeStreamLine::Kind;

  for (;;) {
    auto reading = output->read_line(kMaxLine);
    auto read = co_await std::move(reading);
    if (!read || !base::text::is_valid_utf8(*read)) break;
    std::string_view text(*read);
    if (text.ends_with('\r')) text.remove_suffix(1);
    auto value = base::json::parse_outside_or_discarded(text);
    if (value.is_discarded()) continue;
    auto line = classify_line(value);

    if (awaiting_new_turn &&
        (line.kind == Kind::Assistant || line.kind == Kind::ControlRequest ||
         (line.kind == Kind::System && line.line.value("subtype", Value()) == Value("init")))) {
      awaiting_new_turn = false;
      bool was_running = false;
      {
        std::lock_guard lock(registry.mutex);
        auto* record = own_record(thread_id, generation);
        if (!record) co_return;
        was_running = std::exchange(record->turn_in_flight, true);
      }
      if (!was_running) {
        auto sending = send(ctx, thread_id, "message_delta", Value{{"text", ""}});
        co_await std::move(sending);
      }
    }

    switch (line.kind) {
      case Kind::Assistant: {
        if (line.text.empty() && line.labels.empty()) break;
        {
          std::lock_guard lock(registry.mutex);
          auto* record = own_record(thread_id, generation);
          if (!record) co_return;
          record->turn_text += line.text;
        }
        if (!line.text.empty()) {
          auto sending = send(ctx, thread_id, "message_delta", Value{{"text", line.text}});
          co_await std::move(sending);
        }
        if (!line.labels.empty()) {
          auto sending = send(ctx, thread_id, "progress", direct_session_pump::progress_event(line.labels.back()));
          co_await std::move(sending);
        }
        break;
      }
      case Kind::System: {
        std::uint32_t holding = 0;
        {
          std::lock_guard lock(registry.mutex);
          auto* record = own_record(thread_id, generation);
          if (!record) co_return;
          apply_task_event(record->tasks, line.line);
          holding = count_holding_tasks(record->tasks);
        }
        const bool progress = line.line.value("subtype", Value()) == Value("task_progress");
        if (progress && waiting_since &&
            std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *waiting_since) >= kWaitingRepeat) {
          waiting_since = clock.now();
          auto sending = send(ctx, thread_id, "turn_waiting", Value{{"background_tasks", holding}, {"full_text", ""}});
          co_await std::move(sending);
        }
        break;
      }
      case Kind::Result: {
        awaiting_new_turn = true;
        std::uint32_t holding = 0;
        bool own_shell = false;
        {
          std::lock_guard lock(registry.mutex);
          auto* record = own_record(thread_id, generation);
          if (!record) co_return;
          record->turn_text.clear();
          holding = count_holding_tasks(record->tasks);
          own_shell = has_own_shell_task(record->tasks);
        }
        if (holding > 0) {
          waiting_since = clock.now();
          auto sending =
              send(ctx, thread_id, "turn_waiting", Value{{"background_tasks", holding}, {"full_text", line.text}});
          co_await std::move(sending);
          break;
        }
        waiting_since.reset();
        auto observing = direct_session_claude_observe::observe(thread_id);
        co_await std::move(observing);
        const bool close_input = !own_shell;
        {
          std::lock_guard lock(registry.mutex);
          auto* record = own_record(thread_id, generation);
          if (!record) co_return;
          record->turn_in_flight = false;
          if (close_input) record->stdin_writer.reset();
        }
        if (line.ok) {
          auto sending = send(ctx, thread_id, "turn_end", Value{{"full_text", line.text}});
          co_await std::move(sending);
        } else {
          auto sending =
              send(ctx, thread_id, "turn_failed", Value{{"error", "Claude turn failed."}, {"full_text", line.text}});
          co_await std::move(sending);
        }
        if (close_input) base::async::spawn(ex, end_idle_child(thread_id, generation, clock), kTarget);
        break;
      }
      case Kind::ControlRequest: {
        {
          std::lock_guard lock(registry.mutex);
          auto* record = own_record(thread_id, generation);
          if (!record) co_return;
          record->control_requests.insert_or_assign(line.request_id, line.input);
        }
        auto sending = dst::send_frame(ctx, Value{{"type", "direct_session.approval_request"},
                                                  {"data",
                                                   {{"provider", "claude"},
                                                    {"request_id", line.request_id},
                                                    {"summary", line.summary},
                                                    {"thread_id", thread_id},
                                                    {"tool", line.tool}}}});
        co_await std::move(sending);
        base::async::spawn(ex, direct_session_claude_control::approval_timeout(thread_id, line.request_id, clock),
                           direct_session_claude_control::kTarget);
        break;
      }
      case Kind::Ignored:
        break;
    }
  }

  // End of output.
  bool was_in_turn = false;
  bool held = false;
  std::uint32_t holding = 0;
  std::string taken_text;
  std::shared_ptr<base::process::Child> child;
  {
    std::lock_guard lock(registry.mutex);
    auto* record = own_record(thread_id, generation);
    if (!record) co_return;
    was_in_turn = record->turn_in_flight;
    holding = count_holding_tasks(record->tasks);
    record->turn_in_flight = false;
    record->stdin_writer.reset();
    record->tasks.clear();
    record->control_requests.clear();
    taken_text = std::exchange(record->turn_text, std::string());
    child = std::exchange(record->child, nullptr);
    held = record->held;
  }
  output.reset();
  if (child) base::async::spawn(ex, reap_child(std::move(child), clock), kTarget);
  if (!was_in_turn) {
    if (held) co_return;
    auto observing = direct_session_claude_observe::observe(thread_id);
    co_await std::move(observing);
    co_return;
  }
  auto observing = direct_session_claude_observe::observe(thread_id);
  co_await std::move(observing);
  if (holding > 0) {
    auto sending = send(ctx, thread_id, "turn_end", Value{{"background_stopped", true}, {"full_text", taken_text}});
    co_await std::move(sending);
  } else {
    auto sending = send(ctx, thread_id, "turn_failed", Value{{"error", "Claude exited."}, {"full_text", taken_text}});
    co_await std::move(sending);
  }
}

}  // namespace app_lib::companion_core::direct_session_claude_pump
