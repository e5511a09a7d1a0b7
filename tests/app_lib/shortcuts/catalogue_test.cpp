// The shortcut catalogue, the reading and writing of bindings, the key names and key-list
// comparisons, and the effective bindings.
#include <gtest/gtest.h>

#include "app_lib/hotkeys_windows/keys.hpp"
#include "app_lib/shortcut_registry/catalogue.hpp"
#include "base/json/text.hpp"

namespace shortcuts_catalogue_test {

using namespace app_lib;
using shortcut_registry::Binding;
using shortcut_registry::ShortcutStore;

Binding chord(std::vector<std::string> keys) { return {std::move(keys), "chord", {}, {}, {}}; }

TEST(ShortcutCatalogue, ElevenDefinitionsInOrderWithBothPlatforms) {
  const auto& c = shortcut_registry::catalogue();
  const std::vector<std::string> ids = {
      "shortcut.toggle_workspace", "shortcut.input.open",   "shortcut.voice.toggle",   "shortcut.dictation.anywhere",
      "shortcut.draw",             "shortcut.voice.continuous", "shortcut.voice.new", "shortcut.voice.cancel",
      "shortcut.speech.stop",      "shortcut.workspace.peek", "shortcut.frame.multiselect"};
  ASSERT_EQ(c.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(c[i].id, ids[i]);
    EXPECT_TRUE(c[i].defaults.contains("macos") && c[i].defaults.contains("windows")) << ids[i];
  }
  EXPECT_EQ(c[9].defaults.at("windows"), (Binding{{"AltLeft"}, "drag", 250, {}, {}}));
  EXPECT_EQ(c[5].defaults.at("windows"), (Binding{{"Control", "Meta"}, "hold", 2500, {}, {}}));
  EXPECT_EQ(c[7].scope, "voice");
  EXPECT_EQ(shortcut_registry::find_definition("shortcut.draw")->scope, "drawing");
  EXPECT_EQ(shortcut_registry::find_definition("shortcut.Draw"), nullptr);
}

TEST(ShortcutCatalogue, EffectiveBindingsFollowOverridesAndDisabled) {
  const auto* peek = shortcut_registry::find_definition("shortcut.workspace.peek");
  ShortcutStore store;
  EXPECT_EQ(shortcut_registry::effective_binding(*peek, store), (Binding{{"AltLeft"}, "drag", 250, {}, {}}));
  store.overrides["shortcut.workspace.peek"] = Binding{{"ShiftLeft"}, "drag", 300, {}, {}};
  store.disabled.insert("shortcut.workspace.peek");
  // A disabled id still resolves; only the effective list skips it.
  EXPECT_EQ(shortcut_registry::effective_binding(*peek, store)->keys, std::vector<std::string>{"ShiftLeft"});
  EXPECT_EQ(hotkeys_windows_registered::active_bindings({}).size(), 11u);
  store.disabled = {"shortcut.draw"};
  const auto active = hotkeys_windows_registered::active_bindings(store);
  ASSERT_EQ(active.size(), 10u);
  EXPECT_EQ(active[4].definition.id, "shortcut.voice.continuous");
  EXPECT_EQ(active[8].binding.keys, std::vector<std::string>{"ShiftLeft"});
}

TEST(ShortcutBindingReader, ObjectAndArrayFormsAndTheirRefusals) {
  struct Case {
    std::string text;
    std::optional<Binding> read;  // none: refused
  };
  const std::vector<Case> cases = {
      {R"({"keys":["Alt","Space"],"gesture":"chord"})", chord({"Alt", "Space"})},
      {R"({"keys":["Control"],"gesture":"hold","holdMs":null})", Binding{{"Control"}, "hold", {}, {}, {}}},
      {R"({"keys":["Alt"],"gesture":"doubleTap","doubleTapMs":450,"holdKeys":["Shift"]})",
       Binding{{"Alt"}, "doubleTap", {}, 450, {"Shift"}}},
      {R"([["Alt","Space"],"chord"])", chord({"Alt", "Space"})},
      {R"([["Alt"],"doubleTap",null,700,["Shift"]])", Binding{{"Alt"}, "doubleTap", {}, 700, {"Shift"}}},
      {R"({"keys":["Alt"],"gesture":"chord","label":"x"})", std::nullopt},
      {R"({"keys":["Alt"],"gesture":"chord","holdKeys":null})", std::nullopt},
      {R"({"keys":["Alt"]})", std::nullopt},
      {R"({"keys":["Alt"],"gesture":"hold","holdMs":-1})", std::nullopt},
      {R"({"keys":["Alt"],"gesture":"hold","holdMs":2.5})", std::nullopt},
      {R"({"keys":["Alt"],"gesture":"chord","gesture":"hold"})", std::nullopt},
      {R"([["Alt"],"chord",null,null,[],1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = shortcut_registry::read_binding(R"({"shortcut.voice.toggle":)" + c.text + "}");
    if (c.read) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(read->at("shortcut.voice.toggle"), *c.read) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
  }
  // A repeated id of the map keeps its last value.
  auto map = shortcut_registry::read_binding(
      R"({"a":{"keys":["Alt"],"gesture":"chord"},"a":{"keys":["Shift"],"gesture":"chord"}})");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("a").keys, std::vector<std::string>{"Shift"});
}

TEST(ShortcutBindingWriter, LeavesOutWhatIsAbsent) {
  EXPECT_EQ(base::json::dump(shortcut_registry::write_binding(chord({"Alt", "Space"}))),
            R"({"keys":["Alt","Space"],"gesture":"chord"})");
  EXPECT_EQ(base::json::dump(shortcut_registry::write_binding(Binding{{"Alt"}, "doubleTap", 5, 450, {"Shift"}})),
            R"({"keys":["Alt"],"gesture":"doubleTap","holdMs":5,"doubleTapMs":450,"holdKeys":["Shift"]})");
}

TEST(ShortcutDefinitionReader, NeedsIdScopeAndDefaults) {
  auto read = shortcut_registry::read_definition(
      R"({"id":"x","label":"skipped","scope":"global","defaults":{"windows":{"keys":["F5"],"gesture":"chord"}}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->defaults.at("windows").keys, std::vector<std::string>{"F5"});
  EXPECT_TRUE(shortcut_registry::read_definition(R"(["x","global",{}])"));
  EXPECT_FALSE(shortcut_registry::read_definition(R"({"id":"x","scope":"global"})"));
  EXPECT_FALSE(shortcut_registry::read_definition(R"({"id":"x","id":"y","scope":"global","defaults":{}})"));
}

TEST(ShortcutKeys, SupportedNamesAndModifiers) {
  for (const char* name : {"F12", "F1", "KeyZ", "Digit0", "ArrowLeft", "MetaRight", "Control", "Backspace"})
    EXPECT_TRUE(hotkeys_windows::is_supported_key(name)) << name;
  for (const char* name : {"F13", "F0", "F01", "Keya", "Digit10", "", "Ctrl", "Unknown255", "PointerLeft"})
    EXPECT_FALSE(hotkeys_windows::is_supported_key(name)) << name;
  EXPECT_FALSE(hotkeys_windows::is_supported_key(std::string(10'000, 'K')));
  EXPECT_EQ(hotkeys_windows::base_name("AltRight"), "Alt");
  EXPECT_EQ(hotkeys_windows::base_name("ArrowLeft"), "ArrowLeft");
  EXPECT_EQ(hotkeys_windows::generic_modifier_names({"ControlLeft", "ShiftRight", "KeyV"}),
            (std::vector<std::string>{"Control", "Shift", "KeyV"}));
}

TEST(ShortcutKeys, KeyListComparisons) {
  using hotkeys_windows::keys_equivalent;
  EXPECT_TRUE(keys_equivalent({"Control", "Meta"}, {"Meta", "Control"}));
  EXPECT_FALSE(keys_equivalent({"AltLeft"}, {"AltRight"}));
  EXPECT_TRUE(keys_equivalent({"Alt"}, {"AltRight"}));
  EXPECT_FALSE(keys_equivalent({"Alt"}, {"Alt", "Shift"}));
  EXPECT_TRUE(keys_equivalent({}, {}));

  using hotkeys_windows::binding_matches_held;
  EXPECT_TRUE(binding_matches_held(chord({"Control", "Meta"}), {"ControlLeft", "MetaRight"}));
  EXPECT_FALSE(binding_matches_held(chord({"Control", "Meta"}), {"ControlLeft", "MetaRight", "ShiftLeft"}));
  EXPECT_FALSE(binding_matches_held(chord({"AltLeft"}), {"AltRight"}));
  EXPECT_TRUE(binding_matches_held(chord({}), {}));
  EXPECT_FALSE(binding_matches_held(chord({"Escape"}), {}));

  using hotkeys_windows::chord_matches_held;
  EXPECT_TRUE(chord_matches_held(true, false, chord({"Escape"}), {"Escape"}));
  EXPECT_FALSE(chord_matches_held(true, true, chord({"Escape"}), {"Escape"}));
  EXPECT_FALSE(chord_matches_held(true, false, chord({"Control", "Meta"}), {"ControlLeft", "MetaLeft"}));
  EXPECT_FALSE(chord_matches_held(true, false, chord({"KeyA"}), {"KeyA"}));
  EXPECT_TRUE(chord_matches_held(true, false, chord({"Meta", "KeyH"}), {"MetaLeft", "KeyH"}));
}

}  // namespace shortcuts_catalogue_test
