#pragma once
// The web UI's commands on the browser link: the Korvel browser's state and its start, the
// user's browsers with their extension state and connected profiles, and turning a browser's
// extension on again (with a fresh hello of its hosts).
//
// Thread contract: each body runs as its own task; file reads and the launch run on the blocking
// pool; several may run at once.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_id.hpp"
#include "app_lib/companion_core/korvel_browser/connections.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"

namespace shell {
class App;
}

namespace app_lib::companion_core::korvel_browser::commands {

// What the commands read of this computer (tests put a simulated one here).
struct CommandServices {
  std::shared_ptr<hub::BrowserHub> hub;
  connections::WindowLister windows;
  std::function<std::vector<const BrowserDescriptor*>()> installed_browsers;  // blocking
  std::function<ExtensionState(std::string_view app_name)> last_profile_state;   // blocking
};
CommandServices system_services();

boost::asio::awaitable<nlohmann::ordered_json> korvel_browser_status(CommandServices services);
boost::asio::awaitable<std::expected<void, std::string>> open_korvel_browser(const shell::App& app);
boost::asio::awaitable<nlohmann::ordered_json> korvel_browser_browsers(CommandServices services);
// The browser's extension turned on again; true when one of its own hosts answers a hello in 5 s.
boost::asio::awaitable<std::expected<bool, std::string>> connect_and_probe(std::shared_ptr<hub::BrowserHub> hub,
                                                                          BrowserId browser);

}  // namespace app_lib::companion_core::korvel_browser::commands
