#pragma once
// Putting the browser in front of the user, but never while the user is typing or clicking, with
// the outcome written for the agent; the front-tab notes (which tab each agent last brought
// forward, at most 64); and taking one of the user's tabs over for an agent.
//
// Thread contract: bring_browser_forward and take_users_tab run on an operation's task (the
// window raising on the blocking pool); note_front_tab and front_tab_is hold the notes' mutex for
// one update or one search, never across a wait.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::korvel_browser::hub {
class BrowserHub;
}

namespace app_lib::companion_core::korvel_browser::front {

inline constexpr std::size_t kMaxFrontNotes = 64;
inline constexpr std::string_view kUserBusy =
    "the user kept typing or clicking, so it stayed behind: tell them it is open there; do not try to show it again "
    "now";
inline constexpr std::string_view kNoWindow = "the browser shows no window";
inline constexpr std::string_view kFocusHeld = "another application is holding the focus";
inline constexpr std::string_view kTabUnavailable =
    "That tab of the user's is closed now, or Korvel cannot work in it (a private window, a browser page); list the "
    "tabs again.";

// Keyboard or mouse input of the user's within the last `window`.
bool input_seen_within(platform::desktop::Desktop& desktop, std::chrono::milliseconds window);

// Writes in_front (and not_in_front with the reason) into `answer`.
boost::asio::awaitable<void> bring_browser_forward(std::shared_ptr<hub::BrowserHub> hub,
                                                   std::shared_ptr<platform::desktop::Desktop> desktop,
                                                   std::optional<std::int64_t> tab,
                                                   std::shared_ptr<OperationContext> context, std::string title_hint,
                                                   nlohmann::json& answer);
// Blocking: the browser process's window (the first whose title begins with the trimmed hint,
// else its first) made the foreground window.
std::expected<void, std::string> raise_browser_window(platform::desktop::Desktop& desktop, std::uint32_t pid,
                                                      std::string_view title_hint);

void note_front_tab(const std::optional<std::string>& owner_key, bool found, std::int64_t tab);
bool front_tab_is(const std::optional<std::string>& owner_key, std::optional<std::int64_t> tab);
void clear_front_notes();  // for tests

boost::asio::awaitable<std::expected<void, std::string>> take_users_tab(std::shared_ptr<hub::BrowserHub> hub,
                                                                        std::shared_ptr<OperationContext> context,
                                                                        std::int64_t tab);

}  // namespace app_lib::companion_core::korvel_browser::front
