#include "app_lib/companion_core/korvel_browser/extension_reload.hpp"

#include "app_lib/companion_core/korvel_browser/pinning.hpp"
#include "base/async/race.hpp"

namespace app_lib::companion_core::korvel_browser::extension_reload {

namespace {

using boost::asio::awaitable;
using hub::BrowserHostInfo;
using hub::HostSelector;

constexpr std::uint64_t kMinimumProtocol = 11;

HostSelector place_of(const BrowserHostInfo& host) {
  return host.profile_id ? HostSelector::Profile(*host.profile_id) : HostSelector::Host(host.host_id);
}

bool has_other(const hub::BrowserHub& hub, const HostSelector& place, std::uint64_t old_id) {
  for (const auto& h : hub.list_connections(place))
    if (h.host_id != old_id) return true;
  return false;
}

awaitable<void> wait_event(std::shared_ptr<base::async::Event> event) { co_await event->wait(); }

}  // namespace

awaitable<std::expected<BrowserHostInfo, std::string>> ensure_current_extension(std::shared_ptr<hub::BrowserHub> hub,
                                                                                BrowserHostInfo host,
                                                                                std::optional<std::string> task) {
  if (host.protocol >= kMinimumProtocol) co_return host;
  if (!hub->claim_extension_reload(host)) co_return std::unexpected(std::string(kUpdateMessage));
  auto reloading = reload_extension(hub, host, task);
  auto successor = co_await std::move(reloading);
  if (!successor) co_return std::unexpected(std::string(kUpdateMessage));
  if (successor->protocol < kMinimumProtocol) {
    hub->claim_extension_reload(*successor);  // never asked again
    co_return std::unexpected(std::string(kUpdateMessage));
  }
  co_return *successor;
}

awaitable<std::optional<BrowserHostInfo>> reload_extension(std::shared_ptr<hub::BrowserHub> hub, BrowserHostInfo host,
                                                           std::optional<std::string> task) {
  const HostSelector place = place_of(host);
  if (!has_other(*hub, place, host.host_id)) {
    hub->send_to_host(HostSelector::Host(host.host_id), "reload", nlohmann::json::object());
    base::async::Clock& clock = hub->clock();
    const auto deadline = clock.now() + std::chrono::seconds(10);
    for (;;) {
      auto event = hub->changed().current();  // before the check, so no change is missed
      if (has_other(*hub, place, host.host_id)) break;
      if (clock.now() >= deadline) co_return std::nullopt;
      auto waiting = wait_event(event);
      auto timing = clock.sleep_until(deadline);
      co_await base::async::detail::race(std::move(waiting), std::move(timing));
    }
  }
  auto successor = hub->newest_matching_host(place, host.host_id);
  if (!successor) co_return std::nullopt;
  if (task) pinning::pin_host(*task, *successor);
  co_return successor;
}

}  // namespace app_lib::companion_core::korvel_browser::extension_reload
