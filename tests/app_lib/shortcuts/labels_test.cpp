// Labels of keys and bindings in the three languages, the tray texts, and the menu labels that
// carry a shortcut.
#include <gtest/gtest.h>

#include "app_lib/app_language.hpp"
#include "app_lib/hotkeys_windows_registered.hpp"
#include "app_lib/shortcut_labels.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"
#include "app_lib/tray/texts.hpp"

namespace shortcuts_labels_test {

using namespace app_lib;
using hotkeys_windows_registered::binding_label;
using shortcut_labels::key_label;
using shortcut_registry::Binding;

TEST(ShortcutLabels, KeysInEachLanguage) {
  EXPECT_EQ(key_label("MetaRight", 0), "Right Windows");
  EXPECT_EQ(key_label("MetaRight", 1), "Windows rechts");
  EXPECT_EQ(key_label("MetaRight", 2), "右 Windows");
  EXPECT_EQ(key_label("ControlLeft", 0), "Left Ctrl");
  EXPECT_EQ(key_label("ShiftRight", 0), "Right Shift");
  EXPECT_EQ(key_label("ArrowUp", 0), "ArrowUp");
  EXPECT_EQ(key_label("ArrowLeft", 0), "Left Arrow");
  EXPECT_EQ(key_label("KeyA", 0), "A");
  EXPECT_EQ(key_label("Digit7", 0), "7");
  for (const char* same : {"F5", "Enter", "Tab", "Space", "Escape"}) EXPECT_EQ(key_label(same, 0), same);
}

TEST(ShortcutLabels, BindingsByGesture) {
  struct Case {
    Binding binding;
    std::uint8_t language;
    std::string label;
  };
  const std::vector<Case> cases = {
      {{{"Alt", "Space"}, "chord", {}, {}, {}}, 0, "Alt + Space"},
      {{{"Control", "Meta"}, "chord", {}, {}, {}}, 0, "Ctrl + Windows"},
      {{{"Control", "Meta"}, "hold", 2500, {}, {}}, 0, "Hold Ctrl + Windows"},
      {{{"AltLeft"}, "drag", {}, {}, {}}, 0, "Hold Left Alt and drag"},
      {{{"Control"}, "click", {}, {}, {}}, 0, "Ctrl + click"},
      {{{"Alt"}, "doubleTap", {}, {}, {"Shift"}}, 0, "Hold Shift; double-tap Alt"},
      {{{"Alt"}, "doubleTap", {}, {}, {"Shift"}}, 1, "Shift halten; Alt doppelt tippen"},
      {{{"Alt"}, "doubleTap", {}, {}, {}}, 0, "Double-tap Alt"},
      {{{"Control"}, "click", {}, {}, {}}, 2, "Ctrl + 点按"},
      {{{}, "chord", {}, {}, {}}, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(binding_label(c.binding, c.language), c.label);
}

TEST(TrayTexts, LanguagesAndMenuLabels) {
  EXPECT_EQ(tray::localized_text(1, 38), "Antworten der Agenten vorlesen");
  EXPECT_EQ(tray::localized_text(2, 38), "朗读智能体回复");
  EXPECT_EQ(tray::localized_text(7, 38), "Speak agent replies");
  EXPECT_EQ(tray::localized_text(0, 8), "New Text Message    ⌃⌃");
  EXPECT_EQ(tray::localized_text(0, 74), "Right {key}");
  EXPECT_EQ(tray::menu_label_with_shortcut(37, "shortcut.voice.toggle"), "Voice Chat    Ctrl + Windows");
  shortcut_registry::store().replace({{}, {"shortcut.voice.toggle"}, {}});
  EXPECT_EQ(tray::menu_label_with_shortcut(37, "shortcut.voice.toggle"), "Voice Chat");
  shortcut_registry::store().replace({{{"shortcut.voice.toggle", {{}, "chord", {}, {}, {}}}}, {}, {}});
  EXPECT_EQ(tray::menu_label_with_shortcut(37, "shortcut.voice.toggle"), "Voice Chat");

  int refreshes = 0;
  tray::set_jump_list_refresh([&] { ++refreshes; });
  EXPECT_EQ(tray::workspace_toggle_label(true), "Hide Workspace    Alt + Space");
  EXPECT_EQ(tray::workspace_toggle_label(true), "Hide Workspace    Alt + Space");
  EXPECT_EQ(refreshes, 1);
  ASSERT_TRUE(app_language::set_app_language("zh"));
  EXPECT_EQ(tray::workspace_toggle_label(false), "显示工作区    Alt + Space");
  EXPECT_EQ(refreshes, 2);
  tray::set_jump_list_refresh({});
}

}  // namespace shortcuts_labels_test
