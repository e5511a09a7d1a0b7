#pragma once
// The bridge's start-up (lazy, any number of times) and the consent refresh of set-up waits.
#include <expected>
#include <functional>
#include <string>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/korvel_browser/hub.hpp"

namespace shell {
class App;
}

namespace app_lib::companion_core::korvel_browser {

// Orders every hand-over of the disconnected set to the hub (taken before the hub's locks).
std::mutex& disconnected_set_mutex();

struct BridgeStart {
  std::shared_ptr<hub::BrowserHub> hub = hub::BrowserHub::instance();
  // Starts the accept loop (detached); the default runs it on the default runtime.
  std::function<void()> start_accept_loop;
};

// Remembers the local data folder and the application handle, registers the native-messaging
// host, hands the disconnected set to the hub and starts the accept loop once per process.
// Never fails: failures are logged.
void start_bridge(const shell::App& app);
void start_bridge(const shell::App& app, const BridgeStart& start);

// Turns a browser's extension off (or on again): saves the set and hands it to the hub, under
// the disconnected-set lock. "The Korvel extension does not serve this browser." for a browser
// the extension cannot run in; a failed save is answered as its text.
inline constexpr std::string_view kNotServed = "The Korvel extension does not serve this browser.";
std::expected<void, std::string> set_extension_disconnected(BrowserId browser, bool disconnected,
                                                            hub::BrowserHub& hub = *hub::BrowserHub::instance());

// Asks every eligible matching host of protocol 11 or higher that has not given consent for a
// fresh hello (3 s each), one after the other.
boost::asio::awaitable<void> refresh_consent(std::shared_ptr<hub::BrowserHub> hub, hub::HostSelector selector);

}  // namespace app_lib::companion_core::korvel_browser
