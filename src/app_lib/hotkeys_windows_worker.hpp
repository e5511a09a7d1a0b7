#pragma once
// The hotkey worker's key names and its answer to a registered hot key: the event that each
// action sends to every page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace shell {
class App;
}

namespace app_lib::hotkeys_windows_worker {

// The key name of a virtual-key code ("ControlLeft", "KeyA", "Digit1", "F5"), none for a code
// without a name.
std::optional<std::string> key_name(std::uint16_t vk);
// The inverse; also accepts "F+5" and "Unknown" followed by a decimal code up to 65535.
std::optional<std::uint16_t> key_code(std::string_view name);

// The event and payload of a registered hot key's action (HotkeyAction order): "summon-input-bar",
// "toggle-workspace", "voice-toggle", "voice-lock-toggle", "voice-toggle" in a new chat,
// "dictation-anywhere-toggle". None for an unknown action.
std::optional<std::pair<std::string, nlohmann::ordered_json>> registered_hot_key_event(std::uint8_t action);
// Sends the action's event to every page, unless a shortcut is being recorded.
void registered_hot_key(shell::App& app, std::uint8_t action);

}  // namespace app_lib::hotkeys_windows_worker
