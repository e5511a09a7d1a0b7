#pragma once
// The router's neighbours as this program has them: direct sessions (starts with their
// attachments, sends, stops, watches and approval decisions), one-shot task refinement, the Claude
// app start lookup, workspace inspection, the service's presentation delivery failures and the
// execution trace, the git watcher and the runtime refresh (published over the run's sender) run
// here.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app_lib/companion_core/message_router/context.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::router_neighbours {

// `presentations`: the registry whose deliveries the service's delivery failures end; `api_url`
// and `token`: the run's service and account, for the git watcher's branch sync.
std::shared_ptr<message_router::Neighbours> make_link_neighbours(
    ws_client::sender::WsSender sender, boost::asio::any_io_executor executor,
    std::shared_ptr<presentation_delivery::PresentationDeliveryRegistry> presentations, std::string api_url,
    std::string token);

}  // namespace app_lib::companion_core::router_neighbours
