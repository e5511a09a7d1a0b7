#include "app_lib/owner/stale_presentations.hpp"

#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/event_receiver_events.hpp"

namespace app_lib::owner {

boost::asio::awaitable<void> cancel_stale_owner_presentations(shell::App app,
                                                              std::shared_ptr<const PresentationDelivery> registry,
                                                              std::uint64_t new_epoch) {
  std::set<std::pair<std::string, std::string>> stale;
  try {
    if (registry && registry->pending) {
      // The registry holds its lock only while it copies; nothing is cancelled under it.
      auto pending_call = registry->pending();
      auto pending = co_await std::move(pending_call);
      for (auto& p : pending)
        if (p.owner_epoch != new_epoch) stale.emplace(std::move(p.presentation_id), std::move(p.execution_id));
    }
  } catch (const std::exception& e) {
    base::log::warn(kStaleTaskLog, "owner: pending presentations could not be read: {}", e.what());
    co_return;
  }
  for (const auto& [presentation, execution] : stale) {
    try {
      if (registry->cancel) {
        auto cancel_call = registry->cancel(presentation, execution);
        co_await std::move(cancel_call);
      }
    } catch (const std::exception& e) {
      base::log::warn(kStaleTaskLog, "owner: a stale presentation was not cancelled: {}", e.what());
    }
  }
  for (const auto& [presentation, execution] : stale) {
    try {
      companion_core::event_receiver_events::dispatch_delivery_failed_event(app, presentation, execution,
                                                                            std::nullopt, "cancelled");
    } catch (const std::exception& e) {
      base::log::warn(kStaleTaskLog, "owner: pages were not told of a cancelled presentation: {}", e.what());
    }
  }
}

void spawn_stale_presentation_cancel(shell::App app, std::shared_ptr<const PresentationDelivery> registry,
                                     std::uint64_t new_epoch) {
  if (!registry) return;
  boost::asio::any_io_executor executor = registry->executor;
  if (!executor) executor = base::async::default_runtime().executor();
  base::async::spawn(executor, cancel_stale_owner_presentations(std::move(app), std::move(registry), new_epoch),
                     kStaleTaskLog);
}

}  // namespace app_lib::owner
