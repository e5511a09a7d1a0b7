#include "app_lib/companion_core/korvel_browser/commands.hpp"

#include "app_lib/companion_core/korvel_browser/bridge.hpp"
#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/hub_hello.hpp"
#include "app_lib/companion_core/korvel_browser/launch.hpp"
#include "app_lib/companion_core/korvel_browser/settings.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::korvel_browser::commands {

namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;
using connections::ExtensionStatus;

struct Row {
  std::string name;
  std::optional<BrowserId> id;
  bool installed = false;
  bool setup = false;
  std::vector<connections::BrowserConnection> connections;
  ExtensionStatus extension = ExtensionStatus::missing;
};

ordered_json row_json(const Row& row) {
  ordered_json connections = ordered_json::array();
  for (const auto& c : row.connections) connections.push_back(connections::to_json(c));
  ordered_json out;
  out["name"] = row.name;
  out["browser_id"] = row.id ? ordered_json(std::string(text_form(*row.id))) : nullptr;
  out["installed"] = row.installed;
  out["extension"] = std::string(connections::text_form(row.extension));
  out["setup"] = row.setup;
  out["connections"] = std::move(connections);
  return out;
}

}  // namespace

CommandServices system_services() {
  CommandServices s;
  s.hub = hub::BrowserHub::instance();
  s.windows = connections::system_window_lister();
  s.installed_browsers = [] { return installed_browsers(); };
  s.last_profile_state = [](std::string_view name) { return extension_state_in_last_profile(name); };
  return s;
}

awaitable<ordered_json> korvel_browser_status(CommandServices services) {
  const auto readiness = connections::korvel_profile_readiness(*services.hub, services.hub->list_hosts());
  struct Found {
    std::optional<launch::LaunchedBrowser> base;
    ExtensionState state = ExtensionState::absent;
  };
  auto looking = [] { return Found{launch::find_base_browser(), korvel_profile_extension_state()}; };
  const Found found = co_await base::async::run_blocking(std::move(looking));
  ordered_json out;
  out["browser_id"] = found.base ? ordered_json(std::string(text_form(found.base->id))) : nullptr;
  out["extension"] =
      std::string(connections::text_form(readiness ? connections::status_of(*readiness) : connections::status_of(found.state)));
  out["ready"] = extension_connected_recorded() && found.state == ExtensionState::on;
  out["setup"] = found.base.has_value();
  co_return out;
}

awaitable<std::expected<void, std::string>> open_korvel_browser(const shell::App& app) {
  auto opening = [&app] { return start_and_open(app); };
  auto opened = co_await base::async::run_blocking(std::move(opening));
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::expected<void, std::string>{};
}

awaitable<ordered_json> korvel_browser_browsers(CommandServices services) {
  std::vector<Row> rows;
  auto listing = [f = services.installed_browsers] { return f ? f() : std::vector<const BrowserDescriptor*>{}; };
  for (const BrowserDescriptor* d : co_await base::async::run_blocking(std::move(listing)))
    rows.push_back({std::string(d->app_name), d->id, true, true, {}});
  for (const auto& host : services.hub->list_hosts()) {
    auto matching = connections::connection_windows(services.hub, host, services.windows);
    auto windows = co_await std::move(matching);
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.name == host.browser; });
    if (it == rows.end()) {
      Row row{host.browser, std::nullopt, false, false, {}};
      if (const BrowserDescriptor* d = find_browser(host.browser)) {
        row.id = d->id;
        row.setup = is_served_here(*d);
      }
      rows.push_back(std::move(row));
      it = rows.end() - 1;
    }
    it->connections.push_back({host, std::move(windows)});
  }
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  auto reading = [f = services.last_profile_state, names] {
    std::vector<ExtensionState> states;
    for (const auto& n : names) states.push_back(f ? f(n) : ExtensionState::absent);
    return states;
  };
  const auto states = co_await base::async::run_blocking(std::move(reading));
  const auto disconnected = settings::read_disconnected_extensions();
  ordered_json out = ordered_json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row& r = rows[i];
    if (r.id && disconnected.contains(*r.id)) r.extension = ExtensionStatus::disconnected;
    else if (auto ready = connections::connections_readiness(*services.hub, r.connections))
      r.extension = connections::status_of(*ready);
    else
      r.extension = connections::status_of(i < states.size() ? states[i] : ExtensionState::absent);
    out.push_back(row_json(r));
  }
  co_return out;
}

awaitable<std::expected<bool, std::string>> connect_and_probe(std::shared_ptr<hub::BrowserHub> hub, BrowserId browser) {
  if (auto on = set_extension_disconnected(browser, false, *hub); !on) co_return std::unexpected(on.error());
  const BrowserDescriptor& row = descriptor(browser);
  for (const auto& host : hub->list_hosts()) {
    if (host.korvel_profile || find_browser(host.browser) != &row) continue;
    auto asking = hub_hello::refresh_hello(hub, std::chrono::seconds(5), host.host_id);
    if (co_await std::move(asking)) co_return true;
  }
  co_return false;
}

}  // namespace app_lib::companion_core::korvel_browser::commands
