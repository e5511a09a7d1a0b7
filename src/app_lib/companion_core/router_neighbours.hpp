#pragma once
// The router's neighbours as this program has them: direct-session starts (with their
// attachments) and approval decisions, the Claude app start lookup, workspace inspection and the
// execution trace run here; the work of subsystems this program does not carry yet (direct-session
// sends, stops and watches, runtime detection, git watchers, one-shot refinement,
// presentation receipts) is refused with a warning naming the frame, so the service's request
// is visibly dropped rather than silently lost.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app_lib/companion_core/message_router/context.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::router_neighbours {

std::shared_ptr<message_router::Neighbours> make_link_neighbours(ws_client::sender::WsSender sender,
                                                                 boost::asio::any_io_executor executor);

}  // namespace app_lib::companion_core::router_neighbours
