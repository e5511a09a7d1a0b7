#pragma once
// The table of agent tasks' routes: for each (viewer, task), the way its browser work is carried
// out now, switched once to the next way when the current one fails, moved back to the extension
// once its browser's extension has connected, and described to the agent.
//
// Thread contract: every function may be called from any thread. The table has one mutex, held
// for one whole operation; the services it calls under it take only the hub's locks.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"
#include "app_lib/companion_core/korvel_browser/extension_state.hpp"
#include "base/async/clock.hpp"

namespace app_lib::companion_core::korvel_browser::route {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::korvel_browser::route";
inline constexpr std::size_t kMaxRoutes = 256;

// What the table asks of the rest of the bridge. Empty members answer no (or absent).
struct RouteServices {
  // A connected host of this browser speaks protocol 11 or higher and has consent.
  std::function<bool(const std::string& browser)> extension_ready;
  // The user turned this browser's extension off in the application.
  std::function<bool(const std::string& browser)> extension_disconnected;
  // The extension's state in the browser's last-used profile (blocking).
  std::function<ExtensionState(const std::string& browser)> extension_state;
  // Offers the user the extension's setup; answers false when the user disconnected it.
  std::function<bool(const std::string& browser)> offer_setup;
  base::async::Clock* clock = nullptr;  // null: the real clock
};
// Replaces the services of the process-wide table (the bridge sets them; tests set fakes).
void set_route_services(RouteServices services);

struct RouteKey {
  std::string viewer;  // empty when the request had none
  std::string task;
};
RouteKey new_route(const std::optional<std::string>& viewer, const std::string& task);

// What a new route records.
struct NewRoute {
  std::optional<std::string> requested_browser;
  std::optional<std::string> browser;
  RouteKind kind = RouteKind::extension;
  bool extension_missing = false;
};
// Stores the route in its initial state, replacing any under the key; evicts the oldest when the
// table then holds more than kMaxRoutes.
void record_route(const RouteKey& key, NewRoute route);

// The task's stored route as a pin; none without a task, without an entry, or when a browser is
// requested and the entry was recorded for no requested browser or another one. Refreshes the
// entry's instant; with `store_route`, a desktop route whose browser's extension has now connected
// moves to the extension first (the answer's moved_to_extension set).
std::optional<BrowserPin> stored_route(const std::optional<std::string>& viewer, const std::optional<std::string>& task,
                                       const std::optional<std::string>& requested, bool store_route);

// A route as the agent's next way.
struct RouteDecision {
  std::optional<std::string> browser;
  bool needs_extension = false;
  bool moved_to_extension = false;
  RouteKind kind = RouteKind::extension;
};

// The task's next way after `failed` failed; none when nothing is left (see the table's rules).
std::optional<RouteDecision> next_route(const std::optional<std::string>& viewer, const std::optional<std::string>& task,
                                        RouteKind failed);
// The setup's report: the route moves to the extension when it connected and is ready.
std::optional<RouteDecision> route_for_setup(const std::optional<std::string>& viewer, const std::string& task,
                                             const std::optional<std::string>& browser, bool extension_connected);

// Notes of the route's first failure, on an entry that has not switched.
void note_extension_probe(const std::optional<std::string>& viewer, const std::optional<std::string>& task, bool probe);
void note_profile_probe(const std::optional<std::string>& viewer, const std::optional<std::string>& task, bool from_host,
                        bool probe, const std::optional<std::string>& name);

// The JSON for the agent: route, delegate, browser and, when the browser needs the extension,
// install_hint (the extension's state read on the blocking pool).
boost::asio::awaitable<nlohmann::json> resolve_route(RouteDecision decision);
// The hint text for a state.
std::string install_hint(const std::string& browser, ExtensionState state);

// For tests: the number of routes held, and an empty table.
std::size_t route_count();
void clear_routes();

}  // namespace app_lib::companion_core::korvel_browser::route
