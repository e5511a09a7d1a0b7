#pragma once
// Short human labels of bindings ("Ctrl + Windows", "Hold Left Alt and drag") in the three
// interface languages, and the three tray items whose text carries one ("Show Workspace",
// "Text Chat", "Voice Chat"), retitled after every binding change and language switch.
//
// The label functions are pure. The tray item list is under its own mutex, held while the
// refresh retitles the items from the calling thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app_lib/app_language.hpp"

namespace app_lib::shortcut_labels {

// The label of one key: "Left Ctrl", "Right Windows", "A", "7", "F5".
std::string key_label(std::string_view name, std::uint8_t language);

// Replaces the registered items by "workspace", "text" and "voice" (the tray builder calls it).
void register_tray_items(std::shared_ptr<app_language::MenuEntry> workspace,
                         std::shared_ptr<app_language::MenuEntry> text,
                         std::shared_ptr<app_language::MenuEntry> voice);
// Retitles the registered items with the current bindings and language; nothing before the tray
// registered them. A refused text is skipped.
void refresh_tray_labels();

}  // namespace app_lib::shortcut_labels
