#pragma once
// The fixed texts of the tray and the native surfaces in the three interface languages, by text
// id (0 to 74), and the menu labels that carry a shortcut's key combination. Constant data; the
// labels read the process-wide language and shortcut store.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace app_lib::tray {

using TextId = std::uint8_t;
inline constexpr std::size_t kTextCount = 75;

// The text of `id` in the language of table index `language_index` (0 English, 1 German,
// 2 Chinese; any other index English).
std::string_view localized_text(std::uint8_t language_index, TextId id);
// The same in the current interface language.
std::string_view localized_text(TextId id);

// The text of `text_id` in the current language, followed, when `shortcut_id` is enabled and its
// label is not empty, by four blanks and the label of its binding in the same language.
std::string menu_label_with_shortcut(TextId text_id, std::string_view shortcut_id);

// Stores the workspace-visible flag and answers the label of the workspace item ("Hide
// Workspace" while visible, else "Show Workspace", with the shortcut of
// shortcut.toggle_workspace). A change of the flag asks for a new jump list.
std::string workspace_toggle_label(bool visible);
bool workspace_visible();
// What asks the jump list to be rebuilt (installed by the jump list; none: nothing is asked).
void set_jump_list_refresh(std::function<void()> refresh);

}  // namespace app_lib::tray
