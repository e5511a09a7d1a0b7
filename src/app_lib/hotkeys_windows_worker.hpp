#pragma once
// The hotkey worker's key names and its answer to a registered hot key: the event that each
// action sends to every page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop.hpp"
#include "shell/window.hpp"

namespace shell {
class App;
}

namespace app_lib::hotkeys_windows_worker {

// The key name of a virtual-key code ("ControlLeft", "KeyA", "Digit1", "F5"), none for a code
// without a name.
std::optional<std::string> key_name(std::uint16_t vk);
// The inverse; also accepts "F+5" and "Unknown" followed by a decimal code up to 65535.
std::optional<std::uint16_t> key_code(std::string_view name);

// The pointer on one of the displays the overlays were built for: its place in that display's
// logical pixels (the desktop position divided by the display's scale) and the display's id.
struct CursorOnDisplay {
  double x = 0;
  std::uint32_t display_id = 0;
  double y = 0;
  bool operator==(const CursorOnDisplay&) const = default;
};
// The first display (in list order) whose bounds hold the pointer (physical pixels); none without
// a position or outside every display.
std::optional<CursorOnDisplay> cursor_on_display(const std::vector<shell::Display>& displays,
                                                 std::optional<platform::desktop::Point> cursor);
// The id of the display under the pointer, else of the first primary display, else of the first
// display; 0 without displays.
std::uint32_t cursor_display_id(const std::vector<shell::Display>& displays, std::optional<platform::desktop::Point> cursor);
// The same over the overlays' display list and the desktop's pointer (none / 0 without the
// overlay state).
std::optional<CursorOnDisplay> cursor_on_display(const shell::App& app);
std::uint32_t cursor_display_id(const shell::App& app);

// The event and payload of a registered hot key's action (HotkeyAction order): "summon-input-bar"
// (with the pointer's place when it is on a display), "toggle-workspace" (the display under the
// pointer), "voice-toggle", "voice-lock-toggle", "voice-toggle" in a new chat,
// "dictation-anywhere-toggle". None for an unknown action.
std::optional<std::pair<std::string, nlohmann::ordered_json>> registered_hot_key_event(
    std::uint8_t action, const std::optional<CursorOnDisplay>& cursor = std::nullopt, std::uint32_t display_id = 0);
// Sends the action's event to every page, unless a shortcut is being recorded.
void registered_hot_key(shell::App& app, std::uint8_t action);

}  // namespace app_lib::hotkeys_windows_worker
