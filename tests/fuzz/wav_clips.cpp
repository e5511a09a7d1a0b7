// Clip files as the players decode them: a decoded clip has a usable rate and channel count,
// whole frames only, and never more samples than its bytes can hold.
#include <span>

#include "app_lib/audio_playback/wav.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto clip = app_lib::audio_playback::decode_wav(std::span<const std::uint8_t>(data, size));
  if (!clip) return 0;
  fuzz::check(clip->channels >= 1 && clip->channels <= 32, "a channel count out of range");
  fuzz::check(clip->sample_rate >= 1000 && clip->sample_rate <= 384000, "a rate out of range");
  fuzz::check(clip->samples.size() % clip->channels == 0, "a partial frame");
  fuzz::check(clip->samples.size() <= size * 4, "more samples than the bytes hold");
  return 0;
}
