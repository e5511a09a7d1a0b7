#pragma once
// The service link: the companion's one WebSocket connection to the service, its reconnection
// loop with back-off, the hello, and the frame loop of an open connection.
//
//   auto ctx = new_ws_client_context(companion_ws_url(api_url), token, 30680);
//   ... fill hooks, emitter, runtime info ...
//   auto [stop_tx, stop_rx] = stop_signal();
//   co_await ws_client_loop(ctx, inbound_channel, std::move(stop_rx));   // until stop / eviction
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/channel.hpp"
#include "base/async/event.hpp"
#include "base/json/fwd.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace base::async {
class Clock;
}
namespace base::net {
class TlsContext;
}

namespace app_lib::companion_core::ws_client {

using Value = nlohmann::json;
using sender::WsSendError;
using sender::WsSender;

inline constexpr std::string_view kProtocolHeader = "x-korvel-protocol";
inline constexpr std::string_view kProtocolValue = "uipacuk-puukd-p4";
inline constexpr std::uint16_t kDefaultEventPort = 30680;
inline constexpr std::size_t kInboundCapacity = 256;
inline constexpr std::string_view kFailedMessage =
    "Companion can't reach Korvel. Please check your connection or restart Korvel.";

// The stop signal: a one-shot without value. The receiver sees it when it is sent or when the
// sender is dropped unsent.
class StopSender;
class StopReceiver {
 public:
  bool resolved() const;                  // sent or closed, without waiting
  boost::asio::awaitable<void> wait();    // completes once resolved; cancellable
  StopReceiver watcher() const { return StopReceiver(state_); }  // another view of the same signal

 private:
  friend std::pair<StopSender, StopReceiver> stop_signal();
  struct State;
  explicit StopReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend class StopSender;
};
class StopSender {
 public:
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& o) noexcept;
  ~StopSender();
  // Fires the signal; false when the receiver is already gone (or it was sent before).
  bool send();

 private:
  friend std::pair<StopSender, StopReceiver> stop_signal();
  explicit StopSender(std::shared_ptr<StopReceiver::State> s) : state_(std::move(s)) {}
  std::shared_ptr<StopReceiver::State> state_;
};
std::pair<StopSender, StopReceiver> stop_signal();

// The router's inbound channel (bounded, 256 frames). The link is its only sender.
using InboundChannel = base::async::Channel<Value>;
std::shared_ptr<InboundChannel> make_inbound_channel(const boost::asio::any_io_executor& ex);

// How one connection attempt ended.
struct LinkOutcome {
  enum class Kind { Stopped = 0, Evicted = 1, AuthFailed = 2, Disconnected = 3, ConnectionError = 4, ErrorAfterHandshake = 5 };
  Kind kind = Kind::Stopped;
  std::uint16_t status = 0;  // AuthFailed
  std::string text;          // Disconnected, ConnectionError, ErrorAfterHandshake

  bool operator==(const LinkOutcome&) const = default;
};

// What the presentation delivery lends the link (its registry, when the run has one).
class PresentationLink {
 public:
  virtual ~PresentationLink() = default;
  // An `mcp.event.result` frame's `data` (null when absent): resolve the pending event result of
  // its delivery id when execution id and action match; mismatches are the registry's to log.
  virtual void resolve_event_result(const Value& data) = 0;
  // The link is gone or its hello failed: cancel pending event results and deliveries.
  virtual boost::asio::awaitable<void> link_lost() = 0;
};

using EventEmitter = std::function<std::expected<void, std::string>(std::string_view event, const base::json::Ordered& payload)>;
using ActiveExecutionsHook = std::function<boost::asio::awaitable<std::vector<std::string>>()>;
using ConnectedHook = std::function<boost::asio::awaitable<void>(WsSender)>;
using StopHook = std::function<boost::asio::awaitable<void>()>;

// Timing of the link; tests shorten nothing, they drive a manual clock.
struct LinkTimings {
  std::chrono::milliseconds connect_limit{30'000};   // TCP + TLS + upgrade
  std::chrono::milliseconds close_limit{15'000};     // closing handshake
  std::chrono::seconds retry_tick{5};
  std::chrono::seconds ping_tick{15};
  std::chrono::seconds ping_timeout{90};
  std::chrono::seconds capabilities_wait{10};
};

// The link context of one companion run.
struct WsClientContext {
  std::string url;
  std::string token;
  std::uint16_t event_port = kDefaultEventPort;
  std::optional<Value> runtime_info;
  bool conversation_dormancy = false;

  WsSender sender;  // sink slot, write-failure signal, steering table, terminal-delivery state

  EventEmitter emit;  // the web UI's event emitter (the application handle); empty: none
  ActiveExecutionsHook active_executions_hook;
  ConnectedHook connected_hook;
  std::shared_ptr<PresentationLink> presentation;

  base::async::Clock* clock = nullptr;             // null: the real clock
  std::shared_ptr<base::net::TlsContext> tls;      // null: the system trust store
  LinkTimings timings;
  // Jitter factor source in [0.8, 1.2); empty: a per-process uniform generator.
  std::function<double()> jitter;
  // The device name for the hello; empty: the computer's name.
  std::function<std::string()> device_name;

  void set_stop_hook(StopHook hook);
  // Runs the stop hook at most once per context.
  boost::asio::awaitable<void> run_stop_hook();

  base::async::Clock& time() const;

 private:
  StopHook stop_hook_;
  std::atomic<bool> stop_hook_done_{false};
};

std::shared_ptr<WsClientContext> new_ws_client_context(std::string url, std::string token, std::uint16_t event_port,
                                                       base::async::Clock* clock = nullptr);

// The companion's WebSocket address from the service's API address.
std::string companion_ws_url(std::string_view api_url);

// The computer's name as the hello reports it: trimmed; empty when unknown or not valid UTF-8.
std::string computer_device_name();

// The capability names announced in the hello.
std::vector<std::string> capability_list(bool conversation_dormancy);
// The application version with the native-core flavour tag ("0.7.24+native").
std::string hello_version();
// RFC 3339 UTC with the fewest fractional digits (0, 3, 6 or 9) and "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// The hello frame of a connection.
boost::asio::awaitable<Value> build_hello(WsClientContext& ctx);
// Sets the receipt mode from a companion.capabilities `data`.
void apply_capabilities(WsClientContext& ctx, const Value& data);

// One attempt: connect, then the frame loop.
boost::asio::awaitable<LinkOutcome> run_ws_client(std::shared_ptr<WsClientContext> ctx,
                                                  std::shared_ptr<InboundChannel> router, StopReceiver& stop);
// Connects, reconnects with back-off, until stopped or evicted (or the router is gone).
boost::asio::awaitable<void> ws_client_loop(std::shared_ptr<WsClientContext> ctx,
                                            std::shared_ptr<InboundChannel> router, StopReceiver stop);

}  // namespace app_lib::companion_core::ws_client
