#include "app_lib/shortcut_labels.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "app_lib/hotkeys_windows_registered.hpp"
#include "app_lib/tray/texts.hpp"

namespace app_lib::shortcut_labels {

namespace {

constexpr tray::TextId kDoubleTap = 68, kHoldDoubleTap = 69, kHold = 70, kDrag = 71, kClick = 72, kLeft = 73,
                       kRight = 74;

std::string replace_all(std::string text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

std::string joined_labels(const std::vector<std::string>& keys, std::uint8_t language) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += " + ";
    out += key_label(key, language);
  }
  return out;
}

struct TrayItems {
  std::mutex mutex;
  bool filled = false;
  std::vector<std::pair<std::string, std::shared_ptr<app_language::MenuEntry>>> entries;
};
TrayItems& tray_items() {
  static TrayItems items;
  return items;
}

}  // namespace

std::string key_label(std::string_view name, std::uint8_t language) {
  std::optional<tray::TextId> side;
  std::string_view base = name;
  if (name.size() >= 4 && name.ends_with("Left")) {
    side = kLeft;
    base = name.substr(0, name.size() - 4);
  } else if (name.size() >= 5 && name.ends_with("Right")) {
    side = kRight;
    base = name.substr(0, name.size() - 5);
  }
  std::string text = base == "Meta" ? "Windows" : base == "Control" ? "Ctrl" : std::string(base);
  if (text.starts_with("Key")) text.erase(0, 3);
  else if (text.size() > 4 && text.starts_with("Digit")) text.erase(0, 5);
  if (!side) return text;
  return replace_all(std::string(tray::localized_text(language, *side)), "{key}", text);
}

void register_tray_items(std::shared_ptr<app_language::MenuEntry> workspace,
                         std::shared_ptr<app_language::MenuEntry> text,
                         std::shared_ptr<app_language::MenuEntry> voice) {
  auto& items = tray_items();
  std::lock_guard lock(items.mutex);
  items.entries = {{"workspace", std::move(workspace)}, {"text", std::move(text)}, {"voice", std::move(voice)}};
  items.filled = true;
}

void refresh_tray_labels() {
  auto& items = tray_items();
  std::lock_guard lock(items.mutex);
  if (!items.filled) return;
  for (const auto& [key, entry] : items.entries) {
    if (!entry) continue;
    std::string label;
    if (key == "text") label = tray::menu_label_with_shortcut(36, "shortcut.input.open");
    else if (key == "workspace")
      label = tray::menu_label_with_shortcut(tray::workspace_visible() ? 35 : 34, "shortcut.toggle_workspace");
    else label = tray::menu_label_with_shortcut(37, "shortcut.voice.toggle");
    (void)entry->set_text(app_language::MenuEntryKind::Item, label);
  }
}

}  // namespace app_lib::shortcut_labels

namespace app_lib::hotkeys_windows_registered {

std::string binding_label(const shortcut_registry::Binding& binding, std::uint8_t language) {
  using namespace shortcut_labels;
  const std::string keys = joined_labels(binding.keys, language);
  std::optional<tray::TextId> template_id;
  if (binding.gesture == "hold") template_id = kHold;
  else if (binding.gesture == "drag") template_id = kDrag;
  else if (binding.gesture == "click") template_id = kClick;
  else if (binding.gesture == "doubleTap") template_id = binding.hold_keys.empty() ? kDoubleTap : kHoldDoubleTap;
  if (!template_id) return keys;
  std::string text(tray::localized_text(language, *template_id));
  text = replace_all(std::move(text), "{held}", joined_labels(binding.hold_keys, language));
  return replace_all(std::move(text), "{keys}", keys);
}

}  // namespace app_lib::hotkeys_windows_registered
