#pragma once
// Asking a connected extension for one action and waiting for its answer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/hub.hpp"

namespace app_lib::companion_core::korvel_browser::hub {

using Duration = base::async::Clock::Duration;

// Waits (under one deadline, `timeout` from now) for a matching host, sends {id, op, params},
// and waits for the reply: the extension's result or an error text. A request that ends unanswered
// after sending (timed out, or dropped by its caller) tells a host of protocol 10 or higher to
// "cancel" it. May be called from any task; the hub's clock times it.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> request(std::shared_ptr<BrowserHub> hub,
                                                                          Duration timeout, nlohmann::json params,
                                                                          HostSelector selector, std::string op);

// True as soon as a matching eligible host is there; false when `timeout` passes without one.
boost::asio::awaitable<bool> wait_for_host(std::shared_ptr<BrowserHub> hub, Duration timeout, HostSelector selector);

// The timeout text: "the browser did not answer within {whole seconds} s".
std::string timeout_text(Duration timeout);

inline constexpr std::string_view kHostGone = "the browser this task was working in disconnected";
inline constexpr std::string_view kDisconnectedBeforeAnswer = "the browser disconnected before it answered";

}  // namespace app_lib::companion_core::korvel_browser::hub
