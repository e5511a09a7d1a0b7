// A WAV file handed to the system recogniser: any bytes are read as a RIFF/WAVE header, its
// chunks and its samples, or refused with a reason; a read never goes past the bytes given.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/speech/speech_backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto samples = platform::speech::read_wav(std::span<const std::uint8_t>(data, size));
  if (samples && samples->size() * 2 > size) __builtin_trap();
  if (!samples && samples.error().empty()) __builtin_trap();
  return 0;
}
