#pragma once
// The state that every route of the local event receiver works on, one per companion run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/app.hpp"

// Handles that other modules of the companion provide. They are declared here so the receiver's
// state can carry them; the modules that build them define the types:
//   - ws_client::WsSender: the link's outbound handle, with which a route sends frames to the
//     service;
//   - cli_runner::AgentRunner: the companion run's shared agent runner (live runtimes of
//     executions, questions);
//   - presentation_delivery::PresentationDeliveryRegistry: pending presentation deliveries;
//   - capture_registry::RegisteredCapture: one registered screen capture.
namespace app_lib::companion_core::ws_client {
namespace sender {
struct WsSender;
}
using sender::WsSender;
}  // namespace app_lib::companion_core::ws_client
namespace app_lib::companion_core::cli_runner {
class AgentRunner;
}
namespace app_lib::companion_core::presentation_delivery {
class PresentationDeliveryRegistry;
}
namespace app_lib::companion_core::capture_registry {
struct RegisteredCapture;
}

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::event_receiver {

class EventResultTable;
class DesktopActions;
struct TargetLookups;

// The captures registered during one companion run, oldest first. Routes hold `mutex` only for
// short sections that do not wait.
struct CaptureRegistry {
  static constexpr std::chrono::seconds kTimeToLive{30};
  static constexpr std::size_t kCapacity = 32;

  std::mutex mutex;
  std::deque<std::shared_ptr<const capture_registry::RegisteredCapture>> captures;
};

// Shared (by reference counting) by every route handler of one run; read-only after creation
// except for `captures`, which has its own lock.
struct EventReceiverState {
  std::optional<shell::App> app;  // events to the web UI, shared state lookups
  std::shared_ptr<const ws_client::WsSender> link;
  std::shared_ptr<cli_runner::AgentRunner> runner;
  std::shared_ptr<presentation_delivery::PresentationDeliveryRegistry> presentation_deliveries;
  CaptureRegistry captures;  // empty at creation
  // Forwarded events waiting for their `mcp.event.result` (shared with the link).
  std::shared_ptr<EventResultTable> event_results;
  // Where /desktop hands its actions; null: the desktop actions are not available.
  std::shared_ptr<DesktopActions> desktop;
  base::async::Clock* clock = nullptr;  // null: the real clock
  // The application data folder, which holds the presentation receipts; none: receipts cannot
  // be kept.
  std::optional<std::filesystem::path> app_data_dir;
  // A capture of the screen after an agent's interaction (display, execution, the agent's CLI
  // session, the interaction's result); null: captures are not available.
  using CaptureForAction = std::function<boost::asio::awaitable<std::expected<nlohmann::json, std::string>>(
      std::optional<std::uint32_t>, std::string, std::optional<std::string>, std::optional<nlohmann::json>)>;
  CaptureForAction capture_for_action;
  // The desktop lookups that place a presentation's element and window targets (the request's
  // execution and CLI session); null: the system desktop's.
  std::function<TargetLookups(std::string, std::optional<std::string>)> target_lookups;
};

}  // namespace app_lib::companion_core::event_receiver
