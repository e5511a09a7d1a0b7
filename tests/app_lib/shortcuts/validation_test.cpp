// The rules a shortcut store must pass, with their exact texts, and the overrides that wait for
// keys because they clash with another shortcut's default.
#include <gtest/gtest.h>

#include "app_lib/hotkeys_windows/validation.hpp"

namespace shortcuts_validation_test {

using namespace app_lib;
using shortcut_registry::Binding;
using shortcut_registry::ShortcutStore;

constexpr std::string_view kGesture = "This gesture cannot be used for this action";
constexpr std::string_view kUnsupported = "Choose a supported keyboard shortcut";
constexpr std::string_view kDoubleTap = "Double-tap timing must be between 100 and 1500 milliseconds";

ShortcutStore with(std::string id, Binding b) {
  ShortcutStore s;
  s.overrides.emplace(std::move(id), std::move(b));
  return s;
}

TEST(ShortcutValidation, EachRuleWithItsText) {
  struct Case {
    ShortcutStore store;
    std::string_view expected;  // empty: passes
  };
  ShortcutStore unknown_disabled;
  unknown_disabled.disabled = {"shortcut.nope"};
  unknown_disabled.overrides["shortcut.voice.toggle"] = Binding{{"KeyQ2"}, "chord", {}, {}, {}};
  ShortcutStore unknown_needs;
  unknown_needs.needs_key = {"shortcut.other"};
  const std::vector<Case> cases = {
      {{}, ""},
      {unknown_disabled, "Unknown shortcut: shortcut.nope"},
      {unknown_needs, "Unknown shortcut: shortcut.other"},
      {with("shortcut.nope", {{"Alt"}, "chord", {}, {}, {}}), "Unknown shortcut: shortcut.nope"},
      {with("shortcut.voice.toggle", {{"ControlLeft", "KeyA"}, "chord", {}, {}, {}}),
       "Windows key combinations use either side of a modifier. Record the combination without a side-specific binding"},
      {with("shortcut.voice.toggle", {{"ControlLeft", "MetaLeft"}, "chord", {}, {}, {}}), ""},
      {with("shortcut.voice.toggle", {{"Control", "Alt", "Shift", "Meta", "KeyA"}, "chord", {}, {}, {}}), kUnsupported},
      {with("shortcut.voice.toggle", {{"Control", "KeyQ2"}, "chord", {}, {}, {}}), kUnsupported},
      {with("shortcut.voice.toggle", {{}, "chord", {}, {}, {}}), kUnsupported},
      {with("shortcut.voice.toggle", {{std::string(10'000, 'K')}, "chord", {}, {}, {}}), kUnsupported},
      {with("shortcut.toggle_workspace", {{"Alt"}, "doubleTap", {}, 99, {}}), kDoubleTap},
      {with("shortcut.toggle_workspace", {{"Alt"}, "doubleTap", {}, 1501, {}}), kDoubleTap},
      {with("shortcut.toggle_workspace", {{"Alt"}, "doubleTap", {}, 100, {}}), ""},
      {with("shortcut.toggle_workspace", {{"Alt"}, "doubleTap", {}, 1500, {}}), ""},
      {with("shortcut.toggle_workspace", {{"Alt", "Space"}, "chord", {}, 450, {}}), kDoubleTap},
      {with("shortcut.voice.continuous", {{"Control", "Meta"}, "hold", 249, {}, {}}), kGesture},
      {with("shortcut.voice.continuous", {{"Control", "Meta"}, "hold", 10'001, {}, {}}), kGesture},
      {with("shortcut.voice.continuous", {{"Control", "Meta"}, "hold", {}, {}, {}}), kGesture},
      {with("shortcut.voice.continuous", {{"Control", "Meta"}, "hold", 250, {}, {}}), ""},
      {with("shortcut.voice.continuous", {{"Control", "Meta"}, "hold", 10'000, {}, {}}), ""},
      {with("shortcut.draw", {{"Shift"}, "chord", {}, {}, {}}), kGesture},
      {with("shortcut.voice.cancel", {{"Escape"}, "hold", 500, {}, {}}), kGesture},
      {with("shortcut.voice.toggle", {{"Control"}, "drag", {}, {}, {}}), kGesture},
      {with("shortcut.voice.toggle", {{"Control", "KeyA"}, "swipe", {}, {}, {}}), kGesture},
      {with("shortcut.voice.toggle", {{"KeyA", "KeyA"}, "chord", {}, {}, {}}), kGesture},
      {with("shortcut.voice.toggle", {{"Alt", "AltLeft"}, "chord", {}, {}, {}}), "Choose only one side of each modifier"},
      {with("shortcut.toggle_workspace", {{"Alt"}, "doubleTap", {}, {}, {"Alt"}}), "A key can only appear once"},
      {with("shortcut.voice.cancel", {{"Control", "Meta"}, "chord", {}, {}, {}}),
       "This shortcut is already used by shortcut.voice.cancel"},
      {with("shortcut.frame.multiselect", {{"Control", "Meta"}, "click", {}, {}, {}}),
       "These modifiers already trigger shortcut.voice.toggle before the pointer gesture"},
      {with("shortcut.draw", {{"AltLeft"}, "drag", {}, {}, {}}), "This shortcut is already used by shortcut.workspace.peek"},
  };
  for (const auto& c : cases) {
    const auto checked = hotkeys_windows::validate_binding(c.store);
    const std::string label = c.store.overrides.empty() ? "(no override)" : c.store.overrides.begin()->first;
    if (c.expected.empty()) {
      EXPECT_TRUE(checked) << label << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << label << " should fail with " << c.expected;
      EXPECT_EQ(checked.error(), c.expected) << label;
    }
  }
}

TEST(ShortcutValidation, OverridesWaitingForKeysAreOnlyThoseClashingWithDefaults) {
  auto store = with("shortcut.input.open", {{"Alt", "Space"}, "chord", {}, {}, {}});
  EXPECT_EQ(shortcut_registry::overrides_waiting_for_keys(hotkeys_windows_registered::active_bindings(store), store),
            std::set<std::string>{"shortcut.input.open"});
  // Two overrides that clash only with each other.
  ShortcutStore both;
  both.overrides["shortcut.voice.toggle"] = Binding{{"Control", "KeyJ"}, "chord", {}, {}, {}};
  both.overrides["shortcut.voice.new"] = Binding{{"Control", "KeyJ"}, "chord", {}, {}, {}};
  EXPECT_EQ(hotkeys_windows::validate_binding(both).error(), "This shortcut is already used by shortcut.voice.new");
  EXPECT_TRUE(
      shortcut_registry::overrides_waiting_for_keys(hotkeys_windows_registered::active_bindings(both), both).empty());
}

}  // namespace shortcuts_validation_test
