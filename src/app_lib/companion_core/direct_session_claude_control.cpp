// Control of a Claude thread: the answers to its permission requests (the user's, or a denial
// after ten minutes), the hold reports, and stopping its turn.
#include <unistd.h>

#include "base/async/clock.hpp"
#include "base/process/process.hpp"
#include "app_lib/companion_core/direct_session_claude.hpp"
#include "app_lib/companion_core/direct_session_claude_holder.hpp"
#include "app_lib/companion_core/direct_session_turns.hpp"

namespace app_lib::companion_core::direct_session_claude_control {

namespace asio = boost::asio;
namespace dst = direct_session_transport;
using direct_session_claude::claude_sessions;
using direct_session_claude::Value;

asio::awaitable<void> approval_timeout(std::string thread_id, std::string request_id, base::async::Clock& clock) {
  auto sleeping = clock.sleep_for(kApprovalLimit);
  co_await std::move(sleeping);
  std::shared_ptr<dst::ClaudeStdinWriter> writer;
  {
    auto& registry = claude_sessions();
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(thread_id);
    if (it == registry.records.end() || it->second.control_requests.erase(request_id) == 0) co_return;
    writer = it->second.stdin_writer;
  }
  if (!writer) co_return;
  auto writing = dst::write_claude_line(std::move(writer),
                                        direct_session_turns::claude_approval_response(request_id, std::string(kTimedOut)));
  (void)co_await std::move(writing);
}

asio::awaitable<bool> decide(std::string request_id, bool approved) {
  std::optional<Value> input;
  std::shared_ptr<dst::ClaudeStdinWriter> writer;
  {
    auto& registry = claude_sessions();
    std::lock_guard lock(registry.mutex);
    for (auto& [id, record] : registry.records) {
      auto it = record.control_requests.find(request_id);
      if (it == record.control_requests.end()) continue;
      input = std::move(it->second);
      record.control_requests.erase(it);
      writer = record.stdin_writer;
      break;
    }
  }
  if (!input) co_return false;
  if (!writer) co_return true;
  Value line = approved ? direct_session_claude_protocol::control_response(request_id, *input)
                        : direct_session_turns::claude_approval_response(request_id, std::string(kDenied));
  auto writing = dst::write_claude_line(std::move(writer), std::move(line));
  (void)co_await std::move(writing);
  co_return true;
}

asio::awaitable<void> report_app_hold(DirectSessionContext ctx, std::string thread_id, bool held) {
  bool before = false;
  {
    auto& registry = claude_sessions();
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(thread_id);
    if (it == registry.records.end()) co_return;
    it->second.hold_checked_at = ctx.time().now();
    before = std::exchange(it->second.held, held);
  }
  if (!before && !held) co_return;
  auto sending = dst::send_event(ctx, "claude", thread_id, "app_hold", Value{{"held", held}});
  co_await std::move(sending);
}

asio::awaitable<void> check_app_hold(DirectSessionContext ctx, std::string thread_id,
                                     std::optional<std::filesystem::path> transcript) {
  auto finding = direct_session_claude_holder::find_holder(thread_id, std::move(transcript),
                                                           static_cast<std::uint32_t>(getpid()));
  const bool held = co_await std::move(finding);
  auto reporting = report_app_hold(ctx, thread_id, held);
  co_await std::move(reporting);
  auto& registry = claude_sessions();
  std::lock_guard lock(registry.mutex);
  if (auto it = registry.records.find(thread_id); it != registry.records.end()) it->second.hold_check_running = false;
}

bool take_due_holder_check(direct_session_claude::ClaudeSessionRecord& record, direct_session_claude::Instant now) {
  if (!record.held || record.hold_check_running) return false;
  if (record.hold_checked_at && now - *record.hold_checked_at + std::chrono::seconds(1) < kHoldRecheck) return false;
  record.hold_check_running = true;
  return true;
}

asio::awaitable<Value> stop(std::string thread_id, DirectSessionContext ctx) {
  std::shared_ptr<base::process::Child> child;
  bool running = false;
  std::string text;
  {
    auto& registry = claude_sessions();
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(thread_id);
    if (it == registry.records.end()) co_return Value{{"reason", "That chat is not attached here."}, {"stopped", false}};
    auto& record = it->second;
    if (!record.turn_in_flight && !record.child) co_return Value{{"reason", "No turn is running."}, {"stopped", false}};
    // A new generation: the stopped child's pump leaves the record alone from here on.
    ++record.generation;
    record.stdin_writer.reset();
    record.tasks.clear();
    record.control_requests.clear();
    child = std::exchange(record.child, nullptr);
    running = std::exchange(record.turn_in_flight, false);
    text = std::exchange(record.turn_text, std::string());
  }
  if (child) {
    auto ending = dst::end_process(std::move(child));
    co_await std::move(ending);
  }
  auto observing = direct_session_claude_observe::observe(thread_id);
  co_await std::move(observing);
  if (running) {
    auto sending = dst::send_event(ctx, "claude", thread_id, "turn_failed",
                                   Value{{"error", "Turn stopped."}, {"full_text", std::move(text)}});
    co_await std::move(sending);
  }
  co_return Value{{"stopped", true}};
}

}  // namespace app_lib::companion_core::direct_session_claude_control
