#pragma once
// Small pieces around the window records: finding a window by its id, window counts per screen,
// the checks of find_window_text's queries, and the key events of a synthetic key chord.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "app_lib/companion_core/desktop_actions/ui_lookup_params.hpp"
#include "app_lib/companion_core/desktop_snapshot.hpp"

namespace app_lib::companion_core::desktop_actions {

using desktop_snapshot::DesktopWindow;

// The first window whose window_id, or else whose legacy_window_id, equals the id exactly.
std::optional<DesktopWindow> find_window_by_id(std::vector<DesktopWindow> windows, std::string_view window_id);

// Each screen's object with `window_count`: the windows known not minimised, on screen, not
// hidden and on that screen.
std::vector<nlohmann::ordered_json> screens_with_window_counts(const std::vector<desktop_snapshot::DesktopScreen>& screens,
                                                               const std::vector<DesktopWindow>& windows);

// A native window id (not "browser:..."), 1 to 4 queries, each text 1 to 240 characters after
// trimming, each given occurrence 1 to 50; the first failing check's text.
std::optional<std::string> find_window_text_target(const FindWindowTextParams& params);

// ---- key chords ----
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkAlt = 0x12;
inline constexpr std::uint16_t kVkLeftWin = 0x5B;
inline constexpr std::uint16_t kVkRightWin = 0x5C;

struct KeyEvent {
  std::uint16_t virtual_key = 0;
  bool key_up = false;
  bool extended = false;
  bool operator==(const KeyEvent&) const = default;
};
// Page Up to the arrows (33-40), Insert and Delete (45, 46) and the Windows keys (91, 92).
bool is_extended_key(std::uint16_t virtual_key);
// The modifiers the user holds, released first and pressed again last; the requested modifiers
// pressed in order and released in reverse around one press and release of the key.
std::vector<KeyEvent> key_chord_batch(std::span<const std::uint16_t> held, std::span<const std::uint16_t> modifiers,
                                      std::uint16_t key);
// After a failed injection: the key and the requested modifiers released, the held keys pressed.
std::vector<KeyEvent> key_chord_release_batch(std::span<const std::uint16_t> held,
                                              std::span<const std::uint16_t> modifiers, std::uint16_t key);

}  // namespace app_lib::companion_core::desktop_actions
