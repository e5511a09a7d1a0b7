#pragma once
// The tray icon "main" and its menu: the catalogue of items (ids, kinds, labels, initial checks,
// order), what each item does when chosen, the shared handles of the items whose marks the web
// UI sets later, and the check-mark commands. The menu is a model in the shell; a desktop tray
// host (the StatusNotifierItem back-end) shows it and reports the clicks back to on_menu_event.
#include <array>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace app_lib {

// One menu item handle shared with the commands: the id of the item once the tray exists.
struct MenuItemSlot {
  std::mutex mutex;
  std::optional<std::string> item;
};
struct SpeakRepliesItem : MenuItemSlot {};
struct VoicePickerMichaelItem : MenuItemSlot {};
struct VoicePickerGeorgeItem : MenuItemSlot {};
struct VoicePickerEponineItem : MenuItemSlot {};
struct VoicePickerEveItem : MenuItemSlot {};
struct DockAgentResultsItem : MenuItemSlot {};
struct ThemeDarkItem : MenuItemSlot {};
struct ThemeLightItem : MenuItemSlot {};
struct WorkspaceToggleItem : MenuItemSlot {};
// The two mode check items ("Workspace" in `item`, "Compact Mode"), under the one mutex; this
// tray has neither, so both stay empty unless a tray with mode items fills them.
struct WorkspaceModeItems : MenuItemSlot {
  std::optional<std::string> compact_item;
};
struct OnboardingMenuItems {
  std::mutex mutex;
  std::array<std::optional<std::string>, 2> items;
};

}  // namespace app_lib

namespace app_lib::tray {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kDefaultTooltip = "Korvel";

// The menu as the catalogue lists it, in the current language, with the initial check marks.
std::vector<shell::MenuItem> tray_menu();

// What choosing an item does: the event sent to every page and its payload (null for none).
// Quit has no event. None for an id that is not an item of the menu.
struct MenuAction {
  std::string_view event;
  nlohmann::ordered_json payload;
};
std::optional<MenuAction> menu_action(std::string_view item_id);

// Builds the tray icon "main" (tooltip "Korvel", the menu, the menu on a right click only),
// fills the shared item handles, registers the localized labels and the shortcut items, and
// connects the menu and icon handlers. Fails with the shell's error.
std::expected<void, std::string> build_tray(shell::App& app);

// What follows the interface language: the registered labels, the shortcut items, the tray
// icon's language and, when given, the launcher's task list.
void install_native_surfaces(shell::App& app, std::function<void()> jump_list_refresh);

// A menu choice (or a launch action of the same name): emits the item's event to every page;
// "quit" ends the application with code 0; an unknown id is ignored.
void on_menu_event(shell::App& app, std::string_view item_id);

// ---- the check-mark commands ----
// Each answers null, or an error for a choice that is not one of the menu's.
std::expected<void, std::string> set_speak_replies_checked(shell::App& app, bool checked);
std::expected<void, std::string> set_voice_picker_choice(shell::App& app, std::string_view choice);
std::expected<void, std::string> set_theme_choice_checked(shell::App& app, std::string_view choice);
std::expected<void, std::string> set_dock_agent_results_checked(shell::App& app, bool checked);
// Relabels the two onboarding items for an onboarding in progress ("Restart Onboarding…",
// "Exit Onboarding") or not; the tray's own slots are empty, so this changes nothing there.
std::expected<void, std::string> set_onboarding_menu_active(shell::App& app, bool active);

// The check mark of a menu item of the tray, when it exists (for tests and the tray host).
std::optional<bool> item_checked(const shell::App& app, std::string_view item_id);

}  // namespace app_lib::tray

namespace app_lib::tray {

// The setup sequence's tray step: builds the tray, gives it the logo tinted for the theme,
// starts the tray-state updater and publishes the tray on the session bus when there is one
// (without a bus or a tray host the tray stays in the program; that is logged once).
std::expected<void, std::string> start_tray(shell::App& app);

}  // namespace app_lib::tray
