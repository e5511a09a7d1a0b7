#include "app_lib/companion_core/event_receiver/server.hpp"

#include "app_lib/companion_core/desktop_window_capture.hpp"

#include "app_lib/companion_core/presentation_delivery/registry.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "base/net/http_server.hpp"
#include "app_lib/companion_core/event_receiver/event_results.hpp"
#include "platform/proc_net.hpp"

namespace app_lib::companion_core::event_receiver {

namespace net = base::net;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kAddress = "127.0.0.1";

std::unique_ptr<ServeTask> serve(std::unique_ptr<net::HttpServer> server) {
  base::log::info(kLogTarget, "Event receiver listening on 127.0.0.1:{}", server->port());
  server->start([](std::string error) { base::log::error(kLogTarget, "Event receiver error: {}", error); });
  return std::make_unique<ServeTask>(std::move(server));
}

}  // namespace

ServeTask::ServeTask(std::unique_ptr<net::HttpServer> server)
    : server_(std::move(server)), held_(new HeldPort(server_->port())) {}
ServeTask::~ServeTask() { abort(); }
std::uint16_t ServeTask::port() const { return server_->port(); }
std::shared_future<void> ServeTask::abort() {
  delete held_.exchange(nullptr);  // no agent started from now on is sent here
  return server_->stop();
}

void diagnose_busy_port(std::uint16_t port) {
  if (platform::proc_net::free_port(port) > 0) return;
  auto holders = platform::proc_net::find_port_holder(port);
  if (std::find(holders.begin(), holders.end(), ::getpid()) != holders.end()) {
    base::log::info(kLogTarget, "Port {} is still held by this app's previous receiver; waiting for it to close", port);
  } else {
    base::log::warn(kLogTarget, "Nothing was listening on port {}; the retry will not help", port);
  }
}

awaitable<std::expected<std::unique_ptr<ServeTask>, std::string>> start_receiver(
    boost::asio::any_io_executor serve_on, std::shared_ptr<EventReceiverState> state, ReceiverOptions options) {
  base::async::Clock& clock = options.clock ? *options.clock : base::async::real_clock();
  if (!state->clock) state->clock = options.clock;
  if (!state->event_results) state->event_results = options.event_results ? options.event_results : process_event_results();
  if (!state->desktop) state->desktop = options.desktop;
  if (!state->app_data_dir) state->app_data_dir = options.app_data_dir;
  // A receiver always has a registry to register its presentations with.
  if (!state->presentation_deliveries)
    state->presentation_deliveries = std::make_shared<presentation_delivery::PresentationDeliveryRegistry>(state->clock);
  std::vector<ReceiverRoute> routes = route_table();
  for (auto& extra : options.extra_routes) routes.push_back(std::move(extra));
  const net::HttpRouter router = build_router(state, routes);
  const std::uint16_t port = options.port;
  net::HttpServerOptions serving;
  serving.connection_executors = options.lanes;
  serving.connection_executors_single_threaded = options.lanes_single_threaded;

  auto bound = net::HttpServer::bind(serve_on, kAddress, port, router, serving);
  if (bound) co_return serve(std::move(*bound));
  if (!bound.error().address_in_use) {
    co_return std::unexpected(fmt::format("bind 127.0.0.1:{}: {}", port, bound.error().text));
  }

  base::log::warn(kLogTarget, "Port {} in use, attempting recovery", port);
  if (options.diagnose) options.diagnose(port);
  else diagnose_busy_port(port);
  const auto deadline = clock.now() + kRetryWindow;
  for (;;) {
    co_await clock.sleep_for(kRetryInterval);
    bound = net::HttpServer::bind(serve_on, kAddress, port, router, serving);
    if (bound) co_return serve(std::move(*bound));
    if (!bound.error().address_in_use || clock.now() >= deadline) {
      co_return std::unexpected(fmt::format("bind 127.0.0.1:{} after recovery: {}", port, bound.error().text));
    }
  }
}

awaitable<std::unique_ptr<ServeTask>> run_event_receiver(
    boost::asio::any_io_executor serve_on, std::optional<shell::App> app,
    std::shared_ptr<const ws_client::WsSender> link, std::shared_ptr<cli_runner::AgentRunner> runner,
    std::shared_ptr<presentation_delivery::PresentationDeliveryRegistry> presentation_deliveries,
    ReceiverOptions options) {
  auto state = std::make_shared<EventReceiverState>();
  state->app = std::move(app);
  state->link = std::move(link);
  state->runner = std::move(runner);
  state->presentation_deliveries = std::move(presentation_deliveries);
  if (state->app) {
    // The capture after an agent's foreground interaction, registered in this run's registry.
    std::weak_ptr<EventReceiverState> weak = state;
    state->capture_for_action = [weak](std::optional<std::uint32_t> display, std::string execution_id,
                                       std::optional<std::string> cli_session_id, std::optional<nlohmann::json> result)
        -> boost::asio::awaitable<std::expected<nlohmann::json, std::string>> {
      auto held = weak.lock();
      if (!held || !held->app) co_return std::unexpected(std::string("the event receiver has stopped"));
      desktop_window_capture::CaptureEnvironment environment{*held->app, nullptr, held->clock};
      auto capturing = desktop_window_capture::capture_for_action(std::move(environment), held->captures,
                                                                  std::move(execution_id), std::move(cli_session_id), display,
                                                                  std::move(result));
      co_return co_await std::move(capturing);
    };
  }
  std::optional<shell::App> shown = state->app;
  auto started = co_await start_receiver(std::move(serve_on), std::move(state), std::move(options));
  if (!started) {
    base::log::warn(kRuntimeLogTarget, "Event receiver failed to start: {}", started.error());
    // The user sees it too: the agents of this run have no desktop tools.
    if (shown) {
      nlohmann::ordered_json payload;
      payload["message"] = std::string(kReceiverFailedMessage);
      payload["error"] = started.error();
      if (auto emitted = shown->emit(kReceiverFailedEvent, payload); !emitted)
        base::log::warn(kRuntimeLogTarget, "Failed to emit {}: {}", kReceiverFailedEvent, emitted.error());
    }
    co_return nullptr;
  }
  co_return std::move(*started);
}

}  // namespace app_lib::companion_core::event_receiver
