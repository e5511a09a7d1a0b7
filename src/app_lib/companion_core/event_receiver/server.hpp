#pragma once
// The local event receiver: its assembly for a companion run (state, route table, bind on
// 127.0.0.1 with recovery of a busy port) and the handle of its serve task.
//
//   auto task = co_await event_receiver::run_event_receiver(rt.executor(), app, link, runner, deliveries);
//   ...                       // null when it could not start; the companion goes on without it
//   task.reset();             // teardown: stops accepting, drops connections, frees the port
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/event_receiver/held_address.hpp"
#include "app_lib/companion_core/event_receiver/routes.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"

namespace base::async {
class Clock;
}
namespace base::net {
class HttpServer;
}

namespace app_lib::companion_core::event_receiver {

inline constexpr std::uint16_t kEventPort = 30680;
inline constexpr std::chrono::milliseconds kRetryInterval{100};
inline constexpr std::chrono::seconds kRetryWindow{5};
inline constexpr std::string_view kRuntimeLogTarget = "app_lib::companion_core::companion_runtime";

// The event every page receives when the receiver cannot start, with {"message", "error"}.
inline constexpr std::string_view kReceiverFailedEvent = "companion-receiver-failed";
inline constexpr std::string_view kReceiverFailedMessage =
    "Korvel could not open its local desktop receiver, so agents cannot use desktop tools in this session.";

// The running receiver. Destroying it aborts it.
class ServeTask {
 public:
  explicit ServeTask(std::unique_ptr<base::net::HttpServer> server);
  ~ServeTask();
  ServeTask(const ServeTask&) = delete;
  ServeTask& operator=(const ServeTask&) = delete;

  std::uint16_t port() const;
  // Stops accepting and drops every connection (requests in flight get the connection closed).
  // Idempotent; the future is ready once the port is released.
  std::shared_future<void> abort();

 private:
  std::unique_ptr<base::net::HttpServer> server_;
  // The bound port is handed to agents only while this task serves it.
  std::atomic<HeldPort*> held_;
};

struct ReceiverOptions {
  std::uint16_t port = kEventPort;  // 0: one the system picks (tests)
  base::async::Clock* clock = nullptr;  // the retry waits; the real clock when null
  // Run once when the first bind finds the address in use; diagnose_busy_port when empty.
  std::function<void(std::uint16_t port)> diagnose{};
  // Mounted after the route table (routes of tests and benchmarks).
  std::vector<ReceiverRoute> extra_routes{};
  // Where connections and their requests are served, in turn (the runtime's lanes); empty: on
  // `serve_on`.
  std::vector<boost::asio::any_io_executor> lanes{};
  // Each of `lanes` is run by one thread (as the runtime's are): connections on them need no strand.
  bool lanes_single_threaded = true;
  // The table of forwarded events awaiting their result; null: the process's table.
  std::shared_ptr<EventResultTable> event_results{};
  // The desktop actions; null: those installed with install_desktop_actions, if any.
  std::shared_ptr<DesktopActions> desktop{};
  // The application data folder (presentation receipts are kept below it).
  std::optional<std::filesystem::path> app_data_dir{};
};

// The busy-port recovery: ends earlier instances of this program that hold the port; when none
// was ended, logs whether this process still holds it ("Port {} is still held by this app's
// previous receiver; waiting for it to close") or not ("Nothing was listening on port {}; the
// retry will not help").
void diagnose_busy_port(std::uint16_t port);

// Mounts the routes on `state`, binds 127.0.0.1:port (retrying every 100 ms for 5 s after a
// recovery when the address is in use) and starts serving on `serve_on`. Errors: "bind
// 127.0.0.1:{port}: {error}" and "bind 127.0.0.1:{port} after recovery: {error}".
boost::asio::awaitable<std::expected<std::unique_ptr<ServeTask>, std::string>> start_receiver(
    boost::asio::any_io_executor serve_on, std::shared_ptr<EventReceiverState> state, ReceiverOptions options = {});

// The companion run's step: builds the state from the run's parts and starts the receiver; when
// it cannot start, logs "Event receiver failed to start: {}" and answers null.
boost::asio::awaitable<std::unique_ptr<ServeTask>> run_event_receiver(
    boost::asio::any_io_executor serve_on, std::optional<shell::App> app,
    std::shared_ptr<const ws_client::WsSender> link, std::shared_ptr<cli_runner::AgentRunner> runner,
    std::shared_ptr<presentation_delivery::PresentationDeliveryRegistry> presentation_deliveries,
    ReceiverOptions options = {});

}  // namespace app_lib::companion_core::event_receiver
