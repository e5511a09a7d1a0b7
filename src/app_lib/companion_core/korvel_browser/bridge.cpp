#include "app_lib/companion_core/korvel_browser/bridge.hpp"

#include "app_lib/companion_core/korvel_browser/page_operations.hpp"
#include "app_lib/companion_core/korvel_browser/extension_state.hpp"
#include "app_lib/companion_core/korvel_browser/hub_hello.hpp"
#include "app_lib/companion_core/korvel_browser/lane.hpp"
#include "app_lib/companion_core/korvel_browser/pinning.hpp"
#include "app_lib/companion_core/korvel_browser/route.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/host_channel_server.hpp"
#include "app_lib/companion_core/korvel_browser/hub_hello.hpp"
#include "app_lib/companion_core/korvel_browser/popups.hpp"
#include "app_lib/companion_core/korvel_browser/registration.hpp"
#include "app_lib/companion_core/korvel_browser/settings.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::korvel_browser {

std::mutex& disconnected_set_mutex() {
  static std::mutex mutex;
  return mutex;
}

void start_bridge(const shell::App& app) {
  BridgeStart start;
  start.start_accept_loop = [] {
    base::async::spawn(base::async::default_runtime().executor(),
                       host_channel::accept_hosts(host_channel::HostChannelOptions::defaults()),
                       "app_lib::companion_core::korvel_browser::host_channel");
  };
  start_bridge(app, start);

  // The agents' browser operations: the lane, the pin's offer to the web UI, the task routes.
  lane::install_browser_lane();
  install_page_operations(nullptr);
  auto services = pinning::system_services();
  services.emit_offer = [app](std::string_view browser_id) {
    nlohmann::ordered_json payload;
    payload["browser_id"] = browser_id;
    (void)shell::App(app).emit("korvel://browser-extension-offer", payload);
    return true;
  };
  pinning::set_services(services);
  route::RouteServices routes;
  routes.extension_ready = [](const std::string& browser) {
    auto hub = hub::BrowserHub::instance();
    for (const auto& host : hub->list_connections(hub::HostSelector::Browser(browser)))
      if (host.protocol >= 11 && hub_hello::consent_given(*hub, host)) return true;
    return false;
  };
  routes.extension_disconnected = [](const std::string& browser) {
    return hub::BrowserHub::instance()->is_browser_disconnected(browser);
  };
  routes.extension_state = [](const std::string& browser) { return extension_state_in_last_profile(browser); };
  routes.offer_setup = [](const std::string& browser) {
    return pinning::offer_setup(pinning::services(), browser) != pinning::Offer::disconnected_by_user;
  };
  route::set_route_services(routes);
}

void start_bridge(const shell::App& app, const BridgeStart& start) {
  settings::remember_app_data_dir(app);
  remember_app_handle(app);
  auto browser_dir = korvel_browser_dir();
  if (!browser_dir) return;

  registration::RegistrationOptions options;
  options.user_data_folders.push_back(*browser_dir / "profile");
  if (auto registered = registration::register_native_host(*browser_dir, options); !registered)
    base::log::warn(kBridgeLogTarget, "korvel browser: host registration failed: {}", registered.error());

  {
    std::lock_guard lock(disconnected_set_mutex());
    start.hub->set_disconnected_browsers(settings::read_disconnected_extensions());
  }

  if (!host_channel::host_channel_started().exchange(true) && start.start_accept_loop) start.start_accept_loop();
}

std::expected<void, std::string> set_extension_disconnected(BrowserId browser, bool disconnected,
                                                            hub::BrowserHub& hub) {
  const BrowserDescriptor& row = descriptor(browser);
  if (!is_served(row) && !is_served_here(row)) return std::unexpected(std::string(kNotServed));
  std::lock_guard lock(disconnected_set_mutex());
  auto set = settings::write_disconnected_extensions(browser, disconnected);
  if (!set) return std::unexpected(set.error());
  hub.set_disconnected_browsers(std::move(*set));
  return {};
}

boost::asio::awaitable<void> refresh_consent(std::shared_ptr<hub::BrowserHub> hub, hub::HostSelector selector) {
  for (const auto& host : hub->list_connections(selector)) {
    if (host.protocol <= 10 || hub_hello::consent_given(*hub, host)) continue;
    auto asking = hub_hello::refresh_hello(hub, std::chrono::seconds(3), host.host_id);
    co_await std::move(asking);
  }
}

}  // namespace app_lib::companion_core::korvel_browser
