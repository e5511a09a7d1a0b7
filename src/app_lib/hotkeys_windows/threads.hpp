#pragma once
// The shortcut input thread `korvel-hotkeys-hook`: it owns the desktop's hot keys, registers the
// saved bindings when it starts, takes the binding commands' requests on its 50 ms tick, and
// turns every press of a registered hot key into its event to the pages. Beside it, when the
// desktop gives raw input, the hook thread `korvel-hotkeys-raw` reads every key and button
// event and hands its changes to the worker `korvel-hotkeys-worker` (modifier-only chords,
// holds, double taps, Escape, the prompt digits, Caps Lock). Started once per
// process by the setup sequence; without a desktop that has hot keys (no DISPLAY) it does not
// start, and the binding commands save their changes without asking it.
#include <expected>
#include <memory>
#include <string>

#include "platform/hotkeys/hotkeys.hpp"
#include "platform/hotkeys/raw_input.hpp"
#include "shell/app.hpp"

namespace app_lib::hotkeys_windows {

// Starts the thread on the desktop's hot keys; the reason when they are unavailable (logged as
// "hotkeys: global shortcuts are unavailable: <reason>"). One thread runs at a time: a start
// while one runs does nothing.
std::expected<void, std::string> spawn_threads(shell::App app);
// The same on given hot keys (tests, the demonstration), and on given raw input (none: no hook).
std::expected<void, std::string> spawn_threads(shell::App app, std::unique_ptr<platform::hotkeys::HotKeys> keys,
                                               std::unique_ptr<platform::hotkeys::RawInput> raw = nullptr);
// Asks the threads to end (the hot keys are unregistered) and waits for them; a later start runs
// new ones.
void stop_threads();

}  // namespace app_lib::hotkeys_windows
