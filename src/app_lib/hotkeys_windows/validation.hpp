#pragma once
// The rules a ShortcutStore must pass before it becomes the process-wide store, and the search
// for saved overrides that clash with another shortcut's default keys. Each rule that fails
// gives one English sentence that the settings page shows unchanged. Pure functions over their
// arguments and the immutable catalogue: any thread, no lock.
#include <expected>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_lib/shortcut_registry/catalogue.hpp"

namespace app_lib::hotkeys_windows {

using Entries = std::vector<hotkeys_windows_registered::ActiveBinding>;

// The ids exist, every override is a binding this shortcut can use, and no two enabled
// shortcuts fire on the same input; else the first failing message.
std::expected<void, std::string> validate_binding(const shortcut_registry::ShortcutStore& store);
// The message of the first clash among the effective entries, in list order.
std::expected<void, std::string> check_conflicts(const Entries& entries);

}  // namespace app_lib::hotkeys_windows

namespace app_lib::shortcut_registry {

// The entries whose id has an override, and the others, each keeping order.
std::pair<hotkeys_windows::Entries, hotkeys_windows::Entries> partition_by_override(
    const hotkeys_windows::Entries& entries, const ShortcutStore& store);
// Ids of the overridden entries that clash with at least one entry of the other list.
std::vector<std::string> conflicting_overrides(const hotkeys_windows::Entries& overridden,
                                               const hotkeys_windows::Entries& others);
// The sorted ids whose override clashes with a shortcut that keeps its default.
std::set<std::string> overrides_waiting_for_keys(const hotkeys_windows::Entries& entries, const ShortcutStore& store);

}  // namespace app_lib::shortcut_registry
