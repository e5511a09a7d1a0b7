#include "app_lib/companion_core/ws_client/sender.hpp"

#include <algorithm>
#include <vector>

#include "base/async/clock.hpp"
#include "base/json/dump_to.hpp"
#include "base/log.hpp"
#include "base/net/websocket.hpp"
#include "app_lib/companion_core/steering_lifecycle.hpp"
#include "app_lib/companion_core/ws_client/terminal_delivery.hpp"

namespace app_lib::companion_core::ws_client::sender {

namespace {

constexpr std::string_view kTarget = "app_lib::companion_core::ws_client::sender";
// The network layer's own limit stays above ours, so the sender's clock decides.
constexpr std::chrono::milliseconds kBackstopLimit{30'000};
constexpr std::size_t kTextRoomBound = 64 * 1024;

std::mutex g_cursor_mutex;
CursorRelease g_cursor_release;

}  // namespace

std::string WsSendError::text() const {
  switch (kind) {
    case Kind::Disconnected:
      return "WebSocket is disconnected";
    case Kind::WriteFailed:
      return "WebSocket write failed: " + cause;
    case Kind::TimedOut:
      return "WebSocket write timed out";
  }
  return {};
}

WriteFailureSignal::WriteFailureSignal() : next_(std::make_shared<base::async::Event>()) {}

std::uint64_t WriteFailureSignal::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void WriteFailureSignal::mark() {
  std::shared_ptr<base::async::Event> fired;
  {
    std::lock_guard lock(mutex_);
    ++version_;
    fired = std::exchange(next_, std::make_shared<base::async::Event>());
  }
  fired->set();
}

boost::asio::awaitable<void> WriteFailureSignal::changed(std::uint64_t seen) {
  for (;;) {
    std::shared_ptr<base::async::Event> wait_on;
    {
      std::lock_guard lock(mutex_);
      if (version_ != seen) co_return;
      wait_on = next_;
    }
    co_await wait_on->wait();
  }
}

base::async::Clock& WsSender::time() const { return clock ? *clock : base::async::real_clock(); }

WsSender make_ws_sender(base::async::Clock* clock) {
  return WsSender{std::make_shared<SinkSlot>(), std::make_shared<WriteFailureSignal>(),
                  std::make_shared<steering_lifecycle::SteeringLifecycle>(),
                  std::make_shared<terminal_delivery::TerminalDeliveryState>(), clock};
}

void set_cursor_control_release(CursorRelease release) {
  std::lock_guard lock(g_cursor_mutex);
  g_cursor_release = std::move(release);
}

void release_cursor_control(const std::string& execution_id) {
  CursorRelease release;
  {
    std::lock_guard lock(g_cursor_mutex);
    release = g_cursor_release;
  }
  if (!release) return;
  try {
    release(execution_id);
  } catch (...) {
    // The cursor control's failure never stops a frame.
  }
}

namespace {

// write_frames on a frame its caller keeps: each frame within the write limit, under the sink
// slot's lock. A failed write gives the connection up. (One task for the whole batch: the lock's
// free case and each write are taken without further tasks of their own.)
boost::asio::awaitable<SendResult> write_frames_of(const WsSender& sender, const Value* frame, bool force) {
  std::optional<base::async::AsyncMutex::Guard> guard = sender.sink->mutex.try_lock();
  if (!guard) {
    auto locking = sender.sink->mutex.lock();
    guard.emplace(co_await std::move(locking));
  }
  auto socket = sender.sink->socket;
  if (!socket) co_return std::unexpected(WsSendError{WsSendError::Kind::Disconnected, {}});
  auto& clock = sender.time();
  const auto due = sender.terminal->take_due_frames(clock.now(), force);
  // On the real clock the connection's own write limit is the sender's: one timer per connection,
  // no race per frame. An injected clock (tests) bounds each write by a sleep on that clock.
  const bool real_time = &clock == &base::async::real_clock();
  const std::size_t count = (frame ? 1 : 0) + due.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Value& next = frame ? (i == 0 ? *frame : due[i - 1]) : due[i];
    // Frames of a stream are alike in size: a text starts with the room the last one took and a
    // little more (within a bound, so that one large frame costs the next ones nothing), so it
    // is not grown step by step.
    const std::size_t last = sender.sink->last_text_bytes;
    std::string text;
    text.reserve(std::min(last + last / 8, kTextRoomBound));
    base::json::dump_to(text, next);
    sender.sink->last_text_bytes = text.size();
    std::expected<void, base::net::Error> written;
    if (real_time) {
      auto op = socket->send_text(std::move(text), kWriteLimit);
      written = co_await std::move(op);
    } else {
      auto op = socket->send_text(std::move(text), kBackstopLimit);
      auto limited = base::async::with_timeout(clock, kWriteLimit, std::move(op));
      auto timed = co_await std::move(limited);
      if (timed)
        written = std::move(*timed);
      else
        written = std::unexpected(base::net::Error{base::net::ErrorKind::Timeout, {}});
    }
    if (!written) {
      const WsSendError error = written.error().kind == base::net::ErrorKind::Timeout
                                    ? WsSendError{WsSendError::Kind::TimedOut, {}}
                                    : WsSendError{WsSendError::Kind::WriteFailed, written.error().text()};
      base::log::warn(kTarget, "{}", error.text());
      if (sender.sink->socket == socket) sender.sink->socket.reset();
      socket->abort();
      sender.write_failure->mark();
      co_return std::unexpected(error);
    }
    sender.terminal->note_written(next);
  }
  co_return SendResult{};
}

}  // namespace

boost::asio::awaitable<SendResult> send_frame(const WsSender& sender, Value frame) {
  // An assistant frame's output is captured once it is written, so the capture adds nothing to
  // the frame's latency; a terminal frame tracked meanwhile still takes it in.
  auto capture = terminal_delivery::TerminalDeliveryState::defer_assistant_capture(sender.terminal, frame);
  // (Only a terminal frame is tracked or ends steered follow-ups: the type is read once here.)
  const bool terminal = terminal_delivery::is_terminal_type(frame);
  const bool taken = terminal && sender.terminal->track_frame(frame);
  if (terminal) sender.steering->on_terminal_frame(frame);
  for (const auto& derived : sender.steering->outbox_frames()) {
    sender.terminal->track_frame(derived);
    if (auto id = terminal_delivery::frame_execution_id(derived)) release_cursor_control(*id);
    sender.steering->remove_from_outbox(derived);
  }
  if (taken) {
    if (auto id = terminal_delivery::frame_execution_id(frame)) release_cursor_control(*id);
  }
  auto op = write_frames_of(sender, taken ? nullptr : &frame, false);
  auto result = co_await std::move(op);
  capture.finish();
  co_return result;
}

boost::asio::awaitable<SendResult> write_frames(const WsSender& sender, std::optional<Value> frame, bool force) {
  auto op = write_frames_of(sender, frame ? &*frame : nullptr, force);
  co_return co_await std::move(op);
}

}  // namespace app_lib::companion_core::ws_client::sender
