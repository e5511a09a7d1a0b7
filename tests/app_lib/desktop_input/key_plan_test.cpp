// Key combinations planned on a keyboard layout (the shift keys and the key a symbol is typed
// with), and the refusals of a system-wide key once planned, on the simulated desktop.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_actions/key_press.hpp"
#include "app_lib/companion_core/desktop_keys.hpp"
#include "platform/desktop/simulated.hpp"

namespace key_plan_test {

using namespace app_lib::companion_core;
using desktop_actions::DigitKey;
using desktop_actions::FunctionKey;
using desktop_actions::KeyCombination;
using desktop_actions::LetterKey;
using desktop_actions::NamedKey;
using desktop_actions::SymbolKey;
using desktop_keys::KeyPlan;
using platform::desktop::LayoutKey;
using platform::desktop::Simulated;
namespace keysym = platform::desktop::keysym;

KeyCombination combo(desktop_actions::Key key, bool ctrl = false, bool alt = false, bool shift = false, bool win = false) {
  KeyCombination c;
  c.ctrl = ctrl, c.alt = alt, c.shift = shift, c.win = win, c.key = key;
  return c;
}

// The punctuation of a German layout as its keys carry it; the backtick is only a dead key there.
std::map<char32_t, LayoutKey> german() {
  return {{U'/', {'7', true, false}},  {U'=', {'0', true, false}},  {U'[', {'8', false, true}},
          {U']', {'9', false, true}},  {U'\\', {0xdf, false, true}}, {U';', {',', true, false}},
          {U'\'', {'#', true, false}}, {U'-', {'-', false, false}},  {U',', {',', false, false}},
          {U'.', {'.', false, false}}};
}

TEST(KeyPlans, SymbolsTakeTheKeyAndShiftKeysOfTheLayout) {
  struct Case {
    std::optional<std::map<char32_t, LayoutKey>> layout;
    KeyCombination requested;
    KeyPlan plan;
  };
  const std::uint32_t ctrl = keysym::kControlL, shift = keysym::kShiftL, alt = keysym::kAltL;
  const std::vector<Case> cases = {
      // The simulation's own layout: every symbol on its own key.
      {std::nullopt, combo(SymbolKey{U'/'}, true), {{ctrl}, combo(SymbolKey{U'/'}, true), '/', false}},
      {german(), combo(SymbolKey{U'/'}, true), {{ctrl, shift}, combo(DigitKey{'7'}, true, false, true), '7', false}},
      // Shift asked for and given by the layout is held once.
      {german(), combo(SymbolKey{U'='}, true, false, true), {{ctrl, shift}, combo(DigitKey{'0'}, true, false, true), '0', false}},
      {german(), combo(SymbolKey{U'['}, true), {{ctrl, keysym::kLevel3Shift}, combo(DigitKey{'8'}, true), '8', true}},
      {german(), combo(SymbolKey{U'\\'}, false, true), {{alt, keysym::kLevel3Shift}, combo(SymbolKey{U'ß'}, false, true), 0xdf, true}},
      {german(), combo(SymbolKey{U';'}), {{shift}, combo(SymbolKey{U','}, false, false, true), ',', false}},
      {german(), combo(SymbolKey{U'-'}, true), {{ctrl}, combo(SymbolKey{U'-'}, true), '-', false}},
      // A symbol on a letter key becomes that letter; one on a dead key keeps its own label.
      {std::map<char32_t, LayoutKey>{{U'\'', {'w', true, false}}}, combo(SymbolKey{U'\''}, true),
       {{ctrl, shift}, combo(LetterKey{'W'}, true, false, true), 'w', false}},
      {std::map<char32_t, LayoutKey>{{U'`', {0xfe50, true, false}}}, combo(SymbolKey{U'`'}, true),
       {{ctrl, shift}, combo(SymbolKey{U'`'}, true, false, true), 0xfe50, false}},
      // "+" on a US layout is Shift and "=".
      {std::map<char32_t, LayoutKey>{{U'+', {'=', true, false}}}, combo(SymbolKey{U'+'}),
       {{shift}, combo(SymbolKey{U'='}, false, false, true), '=', false}},
      // Named keys, letters, digits and function keys are not looked up.
      {german(), combo(LetterKey{'T'}, true, false, true), {{ctrl, shift}, combo(LetterKey{'T'}, true, false, true), 't', false}},
      {german(), combo(FunctionKey{5}), {{}, combo(FunctionKey{5}), keysym::kF1 + 4, false}},
      {german(), combo(NamedKey::Tab, false, false, true), {{shift}, combo(NamedKey::Tab, false, false, true), keysym::kTab, false}},
  };
  for (const auto& c : cases) {
    Simulated desktop;
    desktop.set_keyboard_layout(c.layout);
    auto plan = desktop_keys::plan_key_press(desktop, c.requested);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(*plan, c.plan) << desktop_actions::key_combination_label(c.requested) << " planned as "
                             << desktop_actions::key_combination_label(plan->effective);
  }
}

TEST(KeyPlans, ASymbolOnNoKeyOfTheLayoutIsNamed) {
  Simulated desktop;
  desktop.set_keyboard_layout(german());
  auto plan = desktop_keys::plan_key_press(desktop, combo(SymbolKey{U'`'}, true));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "no key for ` on this keyboard layout");
}

TEST(KeyPlans, SystemWideRefusalsLookAtWhatTheLayoutSends) {
  struct Case {
    KeyCombination requested;
    KeyPlan plan;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {combo(SymbolKey{U'/'}, true), {{}, combo(DigitKey{'7'}, true, false, true), '7', false}, std::nullopt},
      {combo(SymbolKey{U'\''}, true),
       {{}, combo(LetterKey{'W'}, true, false, true), 'w', false},
       "on this keyboard layout Ctrl+' is sent as Ctrl+Shift+W: Ctrl+Shift+W quits, closes, locks or logs out, so Korvel "
       "never sends it system-wide; ask the user to press it"},
      {combo(LetterKey{'W'}, true),
       {{}, combo(LetterKey{'W'}, true), 'w', false},
       "Ctrl+W quits, closes, locks or logs out, so Korvel never sends it system-wide; ask the user to press it"},
      {combo(SymbolKey{U'['}, true),
       {{}, combo(DigitKey{'8'}, true), '8', true},
       "on this keyboard layout Ctrl+[ is typed with AltGr, so it would type a character into the front app rather than "
       "press a shortcut; aim the key at its window instead"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop_actions::describe_key_refusal(c.requested, c.plan), c.refusal)
        << desktop_actions::key_combination_label(c.requested);
}

}  // namespace key_plan_test
