#pragma once
// The application language of the native surfaces (tray menu, tray icon, jump list, shortcut
// labels): one process-wide value that the web UI sets with "set_app_language" and that every
// native text reads when it is built, plus the register of menu entries that are relabelled
// when it changes. The choice is not stored: every process starts in English.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace shell {
class App;
}

namespace app_lib::app_language {

// The stored values of the process-wide language.
enum class AppLanguage : std::uint8_t { English = 1, German = 2, Chinese = 3 };

AppLanguage current();
// The index of the text tables: 0 English, 1 German, 2 Chinese.
std::uint8_t current_index();
// "en", "de" or "zh".
std::string_view current_code();
std::string_view language_code(AppLanguage language);

// ---- relabel register ----

// The kinds of menu entry of the desktop shell; each sets its text its own way.
enum class MenuEntryKind : std::uint8_t { Item, Submenu, Predefined, Check, Icon };

// A shared handle to one menu entry whose text depends on the language.
class MenuEntry {
 public:
  virtual ~MenuEntry() = default;
  virtual std::string id() const = 0;
  virtual std::expected<void, std::string> set_text(MenuEntryKind kind, std::string_view text) = 0;
};

// A menu entry of a tray icon of the application shell, by tray id and item id.
class TrayMenuEntry final : public MenuEntry {
 public:
  TrayMenuEntry(const shell::App& app, std::string tray_id, std::string item_id);
  ~TrayMenuEntry() override;
  std::string id() const override { return item_id_; }
  // Fails with "menu item <id> not found" when the tray or the item is gone.
  std::expected<void, std::string> set_text(MenuEntryKind kind, std::string_view text) override;

 private:
  std::unique_ptr<shell::App> app_;
  std::string tray_id_;
  std::string item_id_;
};

using TextId = std::uint8_t;

// Where an entry's label comes from: the fixed text `text_id` of the tray's text tables in the
// current language, or, when `label` is set, that function called with `text_id`.
struct LabelSource {
  TextId text_id = 0;
  std::function<std::string(TextId)> label;
};

// Adds an entry (called while the tray builds its menu). Entries are never removed.
void register_relabel_entry(MenuEntryKind kind, std::shared_ptr<MenuEntry> entry, LabelSource source);

// ---- the native surfaces that follow the language ----
// Installed by the tray when it starts; a part left empty is skipped by set_app_language.
struct NativeSurfaces {
  // The tray's fixed text `id` in the language of table index `index`.
  std::function<std::string(std::uint8_t index, TextId id)> localized_text;
  // Relabels the tray items that show a shortcut.
  std::function<void()> relabel_shortcut_items;
  // Stores the table index in the tray icon state (set only once that state exists).
  std::function<void(std::uint8_t index)> set_icon_language;
  // Asks the jump-list worker to rebuild the jump list.
  std::function<void()> request_jump_list_refresh;
};
void set_native_surfaces(NativeSurfaces surfaces);

// Body of the command "set_app_language" (argument `language`; answers null or the error).
// Accepts exactly "en", "de" or "zh"; anything else fails with "unknown app language " and the
// argument quoted, and changes nothing. A change logs "app language: <code>", relabels every
// registered entry (an entry that refuses its text is logged and skipped), relabels the
// shortcut items, updates the tray icon's language and asks for a new jump list. Setting the
// language it already has does nothing.
std::expected<void, std::string> set_app_language(std::string_view language);

}  // namespace app_lib::app_language
