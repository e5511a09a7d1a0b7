#pragma once
// An outdated extension (protocol 10 or lower) is asked once to reload itself, and the task moves
// to the host its reload brings up in the same profile.
//
// Thread contract: may be called from any task (the lane runs one at a time); the hub's tables
// are locked for one lookup or insertion each, never across a wait.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/korvel_browser/hub.hpp"

namespace app_lib::companion_core::korvel_browser::extension_reload {

inline constexpr std::string_view kUpdateMessage =
    "The Korvel extension is older than this version of Korvel needs and has not updated itself yet. Try again in a "
    "few minutes; if it stays this way, the user can restart the browser so it starts with the update.";

// The host to use: the same one (protocol 11 or higher) or its reloaded successor.
boost::asio::awaitable<std::expected<hub::BrowserHostInfo, std::string>> ensure_current_extension(
    std::shared_ptr<hub::BrowserHub> hub, hub::BrowserHostInfo host, std::optional<std::string> task);
// Asks the host to reload (unless a newer host of its profile is there) and waits up to 10 s for
// its successor; pins the task to it.
boost::asio::awaitable<std::optional<hub::BrowserHostInfo>> reload_extension(std::shared_ptr<hub::BrowserHub> hub,
                                                                             hub::BrowserHostInfo host,
                                                                             std::optional<std::string> task);

}  // namespace app_lib::companion_core::korvel_browser::extension_reload
