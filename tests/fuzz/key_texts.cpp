// Key texts sent by agents: a text that reads gives a combination whose label reads back to the
// same combination, and whose chord has one key and at most four modifiers; planned on a layout
// where symbols need Shift or AltGr or are on no key, it keeps every requested modifier.
#include <string>

#include "app_lib/companion_core/desktop_actions/key_press.hpp"
#include "app_lib/companion_core/desktop_keys.hpp"
#include "fuzz_support.hpp"
#include "platform/desktop/simulated.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace keys = app_lib::companion_core::desktop_keys;
  const auto input = fuzz::text(data, size);
  auto parsed = keys::parse_key_combination(input);
  if (!parsed) {
    fuzz::check(!parsed.error().empty(), "a refusal without a text");
    return 0;
  }
  const auto label = app_lib::companion_core::desktop_actions::key_combination_label(*parsed);
  auto again = keys::parse_key_combination(label);
  fuzz::check(again && *again == *parsed, "a combination's label reads back otherwise");
  const auto chord = keys::key_chord(*parsed);
  fuzz::check(chord.key != 0 && chord.modifiers.size() <= 4, "a chord without a key");

  static platform::desktop::Simulated desktop;
  [[maybe_unused]] static const bool layout_set = [] {
    desktop.set_keyboard_layout(std::map<char32_t, platform::desktop::LayoutKey>{
        {U'/', {'7', true, false}}, {U'[', {'8', false, true}}, {U'\\', {0xdf, false, true}}, {U';', {',', true, false}},
        {U'\'', {'w', true, false}}, {U'-', {'-', false, false}}, {U'=', {0xfe50, true, true}}});
    return true;
  }();
  auto plan = keys::plan_key_press(desktop, *parsed);
  if (!plan) {
    fuzz::check(plan.error().ends_with(" on this keyboard layout"), "a plan refused without the layout's text");
    return 0;
  }
  const auto& e = plan->effective;
  fuzz::check(plan->main_key != 0 && plan->modifier_keys.size() <= 5, "a plan without a key");
  fuzz::check(e.ctrl == parsed->ctrl && e.alt == parsed->alt && e.win == parsed->win && (e.shift || !parsed->shift),
              "a plan that dropped a requested modifier");
  (void)app_lib::companion_core::desktop_actions::describe_key_refusal(*parsed, *plan);
  return 0;
}
