#pragma once
// The router's task for `direct_session.find_app_start`: the service asks whether a start inside
// the Claude desktop app has produced a session. A start already known is reported at once;
// otherwise a time-limited watch looks for it among Claude's transcripts and reports
// "app_started" or "app_start_expired". One watch per session ref at a time.
//
//   base::async::spawn(executor, message_router::find_app_start(std::move(data), sender), kTarget);
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/ws_client/sender.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::message_router {

// `data`: the frame's data; `sender`: the link handle the reports go through; `clock`: the wall
// clock and the pauses of the watch (null: the real clock). Ends silently on a frame that names
// no valid start, without a Claude config folder, or when the start is already being watched.
boost::asio::awaitable<void> find_app_start(nlohmann::json data, ws_client::sender::WsSender sender,
                                            base::async::Clock* clock = nullptr);

}  // namespace app_lib::companion_core::message_router
