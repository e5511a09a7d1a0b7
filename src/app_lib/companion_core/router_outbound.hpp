#pragma once
// The router's outbound side on the service link: frames through the link's sender, terminal
// acknowledgements into its terminal-delivery state.
#include <memory>

#include "app_lib/companion_core/message_router/context.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::router_outbound {

std::shared_ptr<message_router::Outbound> make_router_outbound(ws_client::sender::WsSender sender);

}  // namespace app_lib::companion_core::router_outbound
