#pragma once
// The key names of bindings and the comparisons of key lists, shared by the validation, the
// matcher, the registered hot keys and the labels. Pure functions; they take no lock, touch no
// file and never block (they run on the key paths).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/shortcut_registry/catalogue.hpp"

namespace app_lib::hotkeys_windows {

// "Control", "ControlLeft", ... "MetaRight", "Space", "Enter", "Tab", "Escape", "Backspace",
// "Delete", the four arrows, "KeyA".."KeyZ", "Digit0".."Digit9", "F1".."F12".
bool is_supported_key(std::string_view name);
// One of the twelve modifier names.
bool is_modifier(std::string_view name);
// Every key of the list is a modifier (true for an empty list).
bool all_modifiers(const std::vector<std::string>& keys);
// A modifier whose name ends in "Left" or "Right".
bool is_side_specific(std::string_view name);
// The name without the side of a side-specific modifier; other names unchanged.
std::string_view base_name(std::string_view name);

// Same length, and every key of `a` corresponds to a key of `b` (equal base names, and equal
// names unless one of them is side-less).
bool keys_equivalent(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The held keys name exactly the binding's keys and hold keys, a side-less modifier standing for
// either side.
bool binding_matches_held(const shortcut_registry::Binding& binding, const std::vector<std::string>& held);
// A chord that the hook must see itself: active, not suppressed, a chord with a non-modifier
// key, and a modifier, "Escape" or a function key among its keys that matches the held keys.
bool chord_matches_held(bool active, bool suppressed, const std::optional<shortcut_registry::Binding>& binding,
                        const std::vector<std::string>& held);

// Each side-specific modifier loses its side; other names unchanged.
std::vector<std::string> generic_modifier_names(const std::vector<std::string>& names);
std::vector<std::string_view> generic_modifier_views(const std::vector<std::string>& names);

}  // namespace app_lib::hotkeys_windows
