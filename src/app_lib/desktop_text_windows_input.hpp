#pragma once
// The small input synthesisers of text delivery: the copy, paste and select-all keystrokes
// (pressed so that neither the user's held modifiers nor the keyboard layout change them), the
// wheel turned at a point, and the two clipboard sequences of a paste (staging the text, and
// keeping it there for a retry afterwards). The clipboard's text is never logged.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop.hpp"

namespace app_lib::desktop_text_windows {

enum class Keystroke : std::uint8_t { copy = 0, paste = 1, select_all = 2 };

// The held modifiers the keystroke lets go of and presses again, in this order: Shift, Alt (AltGr
// with it), the Super keys. Ctrl is not among them: the keystroke's own Ctrl release leaves it up.
std::vector<std::uint32_t> held_watched_modifiers(platform::desktop::Desktop& desktop);
// A key chord (keysyms: its modifiers in pressing order, then its key) in the foreground
// application: the held watched modifiers released, the modifiers and the key pressed and
// released, the held modifiers pressed again, in one injection. When the injection fails, the key
// and the modifiers are released and the held ones pressed again in a second one, and the first
// failure is answered, so no key of the chord stays down.
std::expected<void, std::string> send_key_chord(platform::desktop::Desktop& desktop, std::span<const std::uint32_t> modifiers,
                                                std::uint32_t key);
// Ctrl with C, V or A in the foreground application, the held modifiers released before and
// pressed again after, all in one injection. When the injection fails, the letter and Ctrl are
// released and the modifiers pressed again in a second one, and the first failure is answered.
std::expected<void, std::string> paste_keystroke(platform::desktop::Desktop& desktop, Keystroke kind);
// A pointer move to the point, then a vertical and a horizontal wheel turn (the horizontal one
// reversed), in one injection; "scroll requires a non-zero delta" when both are 0.
std::expected<void, std::string> wheel_scroll_at_point(platform::desktop::Desktop& desktop, double x, double y,
                                                       std::int32_t delta_x, std::int32_t delta_y);
// The wheel amount of a delta: whole deltas unchanged, clamped to 32 bits, never 0 for a non-zero
// delta.
std::int32_t wheel_amount(double delta);

// Puts the text on the clipboard and reads it back to be sure it is there, byte for byte.
std::expected<void, std::string> stage_text_on_clipboard(platform::desktop::Desktop& desktop, std::string_view text);
// After the paste: puts the text back when the clipboard no longer holds it, and checks it stays.
std::expected<void, std::string> keep_text_on_clipboard(platform::desktop::Desktop& desktop, std::string_view text);

}  // namespace app_lib::desktop_text_windows
