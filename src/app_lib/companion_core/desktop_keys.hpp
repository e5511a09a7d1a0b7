#pragma once
// The key texts of press_key ("Ctrl+S", "Shift+Tab", "PageDown") read into a key combination: the
// modifiers to hold and one key, or a refusal that tells the agent how to write it. The words
// accepted here are the program's key vocabulary. A combination is then planned on the keyboard
// layout: the keys that press it there.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/desktop_actions/key_combination.hpp"

namespace platform::desktop {
class Desktop;
struct LayoutKey;
}  // namespace platform::desktop

namespace app_lib::companion_core::desktop_keys {

using desktop_actions::KeyCombination;

enum class Modifier : std::uint8_t { Ctrl, Alt, Shift, Win };

// One part of a key text looked up as a modifier: the modifier, none when the part is no
// modifier word, or the refusal of a Mac key.
std::expected<std::optional<Modifier>, std::string> check_platform_modifiers(std::string_view part);

// The whole text: modifiers joined by "+" and one key last.
std::expected<KeyCombination, std::string> parse_key_combination(std::string_view text);

// The combination as X11 keysyms: its modifiers (Ctrl, Alt, Shift, Super, in that order, the
// left-hand keys) and its key (a letter as its small letter).
struct KeyChord {
  std::vector<std::uint32_t> modifiers;
  std::uint32_t key = 0;
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};
KeyChord key_chord(const KeyCombination& combination);

// The key that types `character` on the desktop's current keyboard layout, or "no key for {} on
// this keyboard layout".
std::expected<platform::desktop::LayoutKey, std::string> layout_key_for_char(platform::desktop::Desktop& desktop,
                                                                             char32_t character);

// A combination as the keyboard layout delivers it.
struct KeyPlan {
  // Keysyms held around the main key: Ctrl, Alt, Shift and Super (left-hand keys) for the
  // effective flags, in that order, then the level-3 shift key when the symbol needs AltGr.
  std::vector<std::uint32_t> modifier_keys;
  // The requested flags with the layout's Shift added, and the key the layout types the symbol
  // with (a letter, digit or function key becomes that key).
  KeyCombination effective;
  std::uint32_t main_key = 0;  // keysym of the key pressed and released
  bool needs_altgr = false;
  friend bool operator==(const KeyPlan&, const KeyPlan&) = default;
};
// Named keys, function keys, letters and digits as they are; a symbol through the layout.
std::expected<KeyPlan, std::string> plan_key_press(platform::desktop::Desktop& desktop, const KeyCombination& combination);

}  // namespace app_lib::companion_core::desktop_keys
