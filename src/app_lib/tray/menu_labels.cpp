#include <atomic>
#include <mutex>

#include "app_lib/app_language.hpp"
#include "app_lib/hotkeys_windows_registered.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"
#include "app_lib/tray/texts.hpp"

namespace app_lib::tray {

namespace {

std::atomic<std::uint8_t>& visible_flag() {
  static std::atomic<std::uint8_t> flag{0};
  return flag;
}

struct RefreshSlot {
  std::mutex mutex;
  std::function<void()> refresh;
};
RefreshSlot& refresh_slot() {
  static RefreshSlot slot;
  return slot;
}

}  // namespace

std::string menu_label_with_shortcut(TextId text_id, std::string_view shortcut_id) {
  const std::uint8_t language = app_language::current_index();
  std::string label(localized_text(language, text_id));
  const auto binding = hotkeys_windows::describe_binding(shortcut_id);
  if (!binding) return label;
  const std::string keys = hotkeys_windows_registered::binding_label(*binding, language);
  if (keys.empty()) return label;
  return label + "    " + keys;
}

std::string workspace_toggle_label(bool visible) {
  const std::uint8_t old = visible_flag().exchange(visible ? 1 : 0);
  if ((old != 0) != visible) {
    std::function<void()> refresh;
    {
      std::lock_guard lock(refresh_slot().mutex);
      refresh = refresh_slot().refresh;
    }
    if (refresh) refresh();
  }
  return menu_label_with_shortcut(visible ? 35 : 34, "shortcut.toggle_workspace");
}

bool workspace_visible() { return visible_flag().load() != 0; }

void set_jump_list_refresh(std::function<void()> refresh) {
  std::lock_guard lock(refresh_slot().mutex);
  refresh_slot().refresh = std::move(refresh);
}

}  // namespace app_lib::tray
