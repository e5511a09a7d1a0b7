// The voice table espeak-ng prints: every voice read from it has an id and a known quality and
// gender word.
#include "app_lib/windows_tts/windows_tts.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& v : app_lib::windows_tts::parse_voice_list(fuzz::text(data, size))) {
    fuzz::check(!v.id.empty(), "a voice without an id");
    fuzz::check(v.quality == "natural" || v.quality == "standard", "an unknown quality");
    fuzz::check(v.gender.empty() || v.gender == "male" || v.gender == "female", "an unknown gender");
  }
  return 0;
}
