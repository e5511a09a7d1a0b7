// Key texts sent by agents: a text that reads gives a combination whose label reads back to the
// same combination, and whose chord has one key and at most four modifiers.
#include <string>

#include "app_lib/companion_core/desktop_keys.hpp"
#include "fuzz_support.hpp"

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
  return 0;
}
