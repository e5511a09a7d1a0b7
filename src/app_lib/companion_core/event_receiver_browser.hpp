#pragma once
// POST /browser: an agent's browser operation, the route query and the route failure. The body is
// decoded first (its refusals are the receiver's standard plain-text ones), then the desktop
// token is checked, then the action runs. Answers are JSON: 200 with the result, 400 with
// {"error": text}, 401 for the token.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"
#include "base/net/http_server.hpp"

namespace app_lib::companion_core::event_receiver {
struct EventReceiverState;
}

namespace app_lib::companion_core::event_receiver_browser {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::event_receiver_browser";
inline constexpr std::size_t kMaxBrowserParamsBytes = 524'288;
inline constexpr std::string_view kTokenRefused = "browser actions require the companion's token";

// The route's handler (the receiver's row for /browser).
boost::asio::awaitable<base::net::HttpResponse> handle_browser(
    const std::shared_ptr<event_receiver::EventReceiverState>& state, base::net::HttpRequest& request);

// Takes `browser` out of the params and reads it.
std::expected<korvel_browser::BrowserChoice, std::string> browser_choice(nlohmann::json& params);

}  // namespace app_lib::companion_core::event_receiver_browser
