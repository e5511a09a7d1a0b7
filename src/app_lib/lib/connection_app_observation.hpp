#pragma once
// The latest finding of the connection observers: which application is in the foreground and,
// for a known browser, which browser and page. The observers keep it in one process-wide slot
// and announce each change as "connection-app-observed"; a page that opens later asks for it
// with "get_connection_app_observation". Both carry the same JSON form.
#include <optional>
#include <string>

#include "base/json/fwd.hpp"
#include "app_lib/companion_core/korvel_browser/browser_id.hpp"

namespace app_lib::lib {

struct ConnectionAppObservation {
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable_name;
  std::optional<companion_core::korvel_browser::BrowserId> browser_id;
  std::string app_name;
  std::optional<std::string> browser_url;
  bool operator==(const ConnectionAppObservation&) const = default;
};

// The event's and the command's name.
inline constexpr const char* kConnectionAppObservedEvent = "connection-app-observed";

// {"bundleId": text|null, "executableName"?: text, "browserId"?: name, "appName": text,
//  "browserUrl": text|null}
base::json::Ordered to_json(const ConnectionAppObservation& observation);
// The command's result: the object's compact text, or "null" without an observation.
std::string serialize_connection_app_observation(const std::optional<ConnectionAppObservation>& observation);

// Stores the observers' latest finding; answers whether it differs from the one stored before
// (the observers announce only changes).
bool store_connection_app_observation(ConnectionAppObservation observation);

// Body of "get_connection_app_observation": a copy of the latest finding, or nothing before the
// first. Reading leaves the slot as it is.
std::optional<ConnectionAppObservation> connection_app_observation();

// Empties the slot (for tests and a restarted observer).
void reset_connection_app_observation();

}  // namespace app_lib::lib
