#pragma once
// The overlay's side of cursor control: the answers of the overlay that shows a pointer request
// (ready, allow or decline), the user's pointer position they are checked against, and the
// standing pointer preference, which cannot be changed on this platform (every new pointer
// request asks the user; nothing about the answers is stored).
//
// Synchronous; run on the shell's command thread. The pointer is read before the state's lock is
// taken; the lock is held only for the checks and the change.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/cursor_control/cursor_control.hpp"
#include "base/json/fwd.hpp"
#include "platform/desktop/desktop.hpp"
#include "shell/app.hpp"

namespace app_lib::cursor_control {

inline constexpr std::string_view kPointerDisplayText = "The current pointer display is unavailable";
inline constexpr std::string_view kPointerXText = "Pointer x is unavailable";
inline constexpr std::string_view kPointerYText = "Pointer y is unavailable";
inline constexpr std::string_view kOwnerPreferenceText = "Pointer preferences require the current desktop owner";

enum class PointerControlPolicy { ask_every_task, always_allow, never_allow };
void json_read(const base::json::Node& node, PointerControlPolicy& out);
void json_write(base::json::Ordered& out, const PointerControlPolicy& value);

// From a cursor snapshot ({"cursor": {"screen_id", "x", "y", ...}}) and the displays: the global
// position divided by the pointer display's scale factor (1 below 1 or for an unknown display).
std::expected<PointerPosition, std::string> pointer_position_from(const nlohmann::json& snapshot,
                                                                  const std::vector<platform::desktop::Monitor>& displays);
std::expected<PointerPosition, std::string> current_pointer_position(platform::desktop::Desktop& desktop);

// The answers of the overlay window `window_label`.
std::expected<void, std::string> cursor_control_ready(CursorControlState& state, const shell::App& app,
                                                      std::string_view window_label, std::string_view request_id,
                                                      std::uint32_t display_id, std::uint64_t owner_epoch);
std::expected<void, std::string> cursor_control_respond(CursorControlState& state, const shell::App& app,
                                                        platform::desktop::Desktop& desktop,
                                                        std::string_view window_label, std::string_view request_id,
                                                        bool allow, bool always_allow, std::uint32_t display_id,
                                                        std::uint64_t owner_epoch);

// {"policy":"ask_every_task","accessibility":false,"postEvent":false}
nlohmann::ordered_json pointer_control_policy_status();
// Always an error text: the sender check's, or why the preference cannot be set.
std::string set_pointer_control_policy(const shell::App& app, std::string_view window_label, std::uint32_t display_id,
                                       std::uint64_t owner_epoch);

}  // namespace app_lib::cursor_control
