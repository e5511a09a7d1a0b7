#pragma once
// The changes the settings page makes to the shortcuts: set or clear one binding, switch one
// shortcut off or on, reset all bindings. A change is accepted only when the whole new store is
// valid, the shortcut input thread has registered its hot keys, and both settings files are
// written; only then is the process-wide store replaced, its revision advanced, the tray items
// retitled and "shortcut-bindings-changed" sent. A failure at any step leaves all of it as it was.
//
// Thread contract: the commands run on the command-dispatch threads; one change lock serialises
// them. Inside it each of the store, the registration status and the load error is taken alone;
// while a command waits for the input thread it holds only the change lock.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/shortcut_registry/catalogue.hpp"
#include "shell/app.hpp"

namespace app_lib::hotkeys_windows {

using shortcut_registry::Binding;
using shortcut_registry::ShortcutStore;

inline constexpr std::string_view kInputThreadUnavailable = "Shortcut input thread is unavailable";
inline constexpr std::string_view kInputThreadSilent =
    "Shortcut input thread did not respond. Try again after input recovers";
inline constexpr std::chrono::seconds kExchangeLimit{5};

std::expected<ShortcutStore, std::string> apply_binding_change(const shell::App& app, std::string_view id,
                                                               const std::optional<Binding>& binding);
std::expected<ShortcutStore, std::string> set_shortcut_disabled(const shell::App& app, std::string_view id,
                                                                 bool disabled);
std::expected<ShortcutStore, std::string> reset_bindings(const shell::App& app);
// Validates, applies, saves and commits `store`; called with the change lock held.
std::expected<ShortcutStore, std::string> store_and_register(const shell::App& app, ShortcutStore store);

// The clock of the exchange's 5-second limit (the steady clock unless a test sets one; none
// puts the steady clock back).
void set_exchange_clock(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace app_lib::hotkeys_windows
