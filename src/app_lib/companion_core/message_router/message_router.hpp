#pragma once
// The message router: one task per companion run that takes the service's frames one by one from
// its inbound channel and hands each to the arm of its type, in arrival order. Start-like and
// stop frames go to the start scheduler's lanes; some arms run inline (the next frame waits),
// others start a task. Unknown types are dropped. Ends when the channel is closed, after
// token.revoked, or when `abort` is requested.
//
//   auto ctx = std::make_shared<RouterContext>(...);          // built once by the companion run
//   auto inbound = ws_client::make_inbound_channel(ex);       // the link is its only sender
//   base::async::spawn(ex, run_message_router(ctx, inbound, router_stop.get_token()), target);
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/channel.hpp"
#include "base/async/stop.hpp"
#include "app_lib/companion_core/message_router/context.hpp"

namespace app_lib::companion_core::message_router {

using InboundChannel = base::async::Channel<Value>;

boost::asio::awaitable<void> run_message_router(std::shared_ptr<const RouterContext> ctx,
                                                std::shared_ptr<InboundChannel> inbound,
                                                base::async::StopToken abort = {});

// The process-wide continuation waiters: the unsolicited-turn handling registers a waiter under
// the previous execution id before it asks the service for a continuation, and awaits the
// continuation's execution id (nullopt when the waiter was dropped without one).
boost::asio::awaitable<base::async::OneshotReceiver<std::string>> register_continuation_waiter(
    std::string previous_execution_id);

}  // namespace app_lib::companion_core::message_router
