#pragma once
// When the user last pressed a key or a pointer button (real input only: never what this program
// or another one injected). Desktop actions ask whether the user touched the keyboard or mouse
// recently, so that they do not act against the user; the idle report reads the key stamp.
//
// Threads: any; each stamp has its own lock, held for one read or write.
#include <chrono>
#include <optional>

namespace app_lib::hotkeys_windows_worker {

// Sets the last user input to now.
void note_user_input();
// note_user_input, then the last key input to now.
void note_key_input();
// The last user input is set and less than `duration` old.
bool input_seen_within(std::chrono::steady_clock::duration duration);
// When the user last pressed a key; none before the first press.
std::optional<std::chrono::steady_clock::time_point> last_key_input();

}  // namespace app_lib::hotkeys_windows_worker
