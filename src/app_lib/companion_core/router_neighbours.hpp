#pragma once
// The router's neighbours as this program has them: direct sessions (starts with their
// attachments, sends, stops, watches and approval decisions), one-shot task refinement, the Claude
// app start lookup, workspace inspection, the service's presentation delivery failures and the
// execution trace run here. Runtime detection and the git watchers are not carried yet: their
// requests are dropped with a line in the log naming them.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app_lib/companion_core/message_router/context.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::router_neighbours {

// `presentations`: the registry whose deliveries the service's delivery failures end.
std::shared_ptr<message_router::Neighbours> make_link_neighbours(
    ws_client::sender::WsSender sender, boost::asio::any_io_executor executor,
    std::shared_ptr<presentation_delivery::PresentationDeliveryRegistry> presentations);

}  // namespace app_lib::companion_core::router_neighbours
