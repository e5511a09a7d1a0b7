#pragma once
// The one way frames reach the service. Every producer holds a WsSender (a cheap handle on four
// shared parts) and calls send_frame from its own task; the write takes the sink slot's
// asynchronous lock, so frames of different callers are never interleaved, and each frame has a
// 5-second write limit on the sender's clock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/event.hpp"
#include "base/async/mutex.hpp"

namespace base::async {
class Clock;
}
namespace base::net {
class WebSocket;
}
namespace app_lib::companion_core::steering_lifecycle {
class SteeringLifecycle;
}
namespace app_lib::companion_core::ws_client::terminal_delivery {
class TerminalDeliveryState;
}

namespace app_lib::companion_core::ws_client::sender {

using Value = nlohmann::json;

inline constexpr std::chrono::seconds kWriteLimit{5};

struct WsSendError {
  enum class Kind { Disconnected, WriteFailed, TimedOut };
  Kind kind = Kind::Disconnected;
  std::string cause;  // WriteFailed: the WebSocket layer's text

  // "WebSocket is disconnected", "WebSocket write failed: {cause}", "WebSocket write timed out".
  std::string text() const;
  bool operator==(const WsSendError&) const = default;
};

using SendResult = std::expected<void, WsSendError>;

// The write half of the current connection, or nothing while the link is down.
struct SinkSlot {
  base::async::AsyncMutex mutex;
  std::shared_ptr<base::net::WebSocket> socket;  // only touched while `mutex` is held
  std::size_t last_text_bytes = 0;               // likewise: the size of the last frame's text
};

// A watch channel without value: a change count that the link's frame loop waits on.
class WriteFailureSignal {
 public:
  WriteFailureSignal();
  std::uint64_t version() const;
  void mark();
  // Completes once the count differs from `seen`. Cancellable.
  boost::asio::awaitable<void> changed(std::uint64_t seen);

 private:
  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;
  std::shared_ptr<base::async::Event> next_;
};

struct WsSender {
  std::shared_ptr<SinkSlot> sink;
  std::shared_ptr<WriteFailureSignal> write_failure;
  std::shared_ptr<steering_lifecycle::SteeringLifecycle> steering;
  std::shared_ptr<terminal_delivery::TerminalDeliveryState> terminal;
  base::async::Clock* clock = nullptr;  // the write limit's clock; null: the real clock

  base::async::Clock& time() const;
};

// A sender with fresh shared parts (empty sink slot, no steering links, receipt mode unknown).
WsSender make_ws_sender(base::async::Clock* clock = nullptr);

// Delivery bookkeeping (assistant output, terminal tracking, steered follow-ups, cursor control),
// then write_frames with the frame (or none when terminal tracking took it over).
boost::asio::awaitable<SendResult> send_frame(const WsSender& sender, Value frame);

// Writes `frame` (if any) and then every due terminal frame; force makes all pending ones due.
boost::asio::awaitable<SendResult> write_frames(const WsSender& sender, std::optional<Value> frame, bool force);

// Releases an execution's hold on cursor control. The cursor control installs the function; until
// then releasing does nothing.
using CursorRelease = std::function<void(const std::string& execution_id)>;
void set_cursor_control_release(CursorRelease release);
void release_cursor_control(const std::string& execution_id);

}  // namespace app_lib::companion_core::ws_client::sender
