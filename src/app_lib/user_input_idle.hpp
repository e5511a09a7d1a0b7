#pragma once
// How long the user has left the keyboard and mouse alone, for the pages, and the notice that a
// window no longer shows its cursor-input presence.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop.hpp"
#include "shell/app.hpp"

namespace app_lib::user_input_idle {

struct IdleReport {
  std::uint32_t idle_ms = 0;              // since any input of the session
  std::optional<std::uint64_t> key_ms;    // since the user's last key press; none before one
};
// {"idleMs","keyMs"}
nlohmann::ordered_json to_json(const IdleReport& report);

// The milliseconds since the last key press, truncated; none before the first.
std::optional<std::uint64_t> last_key_input_ms();

// The report from the desktop's input times (none read: 0) and the key stamp.
IdleReport user_input_idle(platform::desktop::Desktop& desktop);

}  // namespace app_lib::user_input_idle

namespace app_lib::cursor_input_presence {

inline constexpr std::string_view kPresenceEvent = "korvel://cursor-input-presence";

// {"windowLabel","show":false,"at": milliseconds since the Unix epoch with the fraction (0 before it)}
nlohmann::ordered_json presence_payload(std::string_view window_label,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Tells every window that `window_label` no longer shows its cursor-input presence.
std::expected<void, std::string> emit_presence(shell::App& app, std::string_view window_label);

}  // namespace app_lib::cursor_input_presence
