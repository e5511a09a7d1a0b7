// The WAV reader of the system recogniser's one-shot decoding.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/speech/speech_backend.hpp"

namespace {

std::vector<std::uint8_t> wav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                              std::vector<std::int16_t> samples, std::string extra_chunk = {}, bool with_format = true) {
  std::vector<std::uint8_t> out;
  auto put = [&](const void* p, std::size_t n) { out.insert(out.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n); };
  auto u32 = [&](std::uint32_t v) { put(&v, 4); };
  auto u16 = [&](std::uint16_t v) { put(&v, 2); };
  put("RIFF", 4), u32(0), put("WAVE", 4);
  if (!extra_chunk.empty()) put("LIST", 4), u32(static_cast<std::uint32_t>(extra_chunk.size())), put(extra_chunk.data(), extra_chunk.size());
  if (extra_chunk.size() % 2 == 1) out.push_back(0);
  if (with_format) put("fmt ", 4), u32(16), u16(tag), u16(channels), u32(rate), u32(rate * 2), u16(2), u16(bits);
  put("data", 4), u32(static_cast<std::uint32_t>(samples.size() * 2)), put(samples.data(), samples.size() * 2);
  return out;
}

TEST(SpeechWav, ReadsSixteenKilohertzMonoPcmAndSaysWhatIsWrongWithAnythingElse) {
  auto good = platform::speech::read_wav(wav(1, 1, 16000, 16, {1, -2, 32767}, "odd"));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, (std::vector<std::int16_t>{1, -2, 32767}));
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const std::string need = " (16-bit PCM, mono, 16000 Hz is needed)";
  for (const auto& c : {Case{{}, "not a WAV file"}, Case{{'R', 'I', 'F', 'X'}, "not a WAV file"},
                        Case{wav(1, 2, 16000, 16, {1, 2}), "unsupported WAV format: format 1, 2 channels, 16 bits, 16000 Hz" + need},
                        Case{wav(1, 1, 44100, 16, {1}), "unsupported WAV format: format 1, 1 channels, 16 bits, 44100 Hz" + need},
                        Case{wav(3, 1, 16000, 32, {1}), "unsupported WAV format: format 3, 1 channels, 32 bits, 16000 Hz" + need},
                        Case{wav(1, 1, 16000, 16, {1}, {}, false), "the WAV file has no format chunk"}}) {
    SCOPED_TRACE(c.error);
    auto r = platform::speech::read_wav(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A data chunk that claims more than the file holds reads what is there.
  auto cut = wav(1, 1, 16000, 16, {5, 6, 7});
  cut.resize(cut.size() - 2);
  EXPECT_EQ(platform::speech::read_wav(cut), (std::vector<std::int16_t>{5, 6}));
}

}  // namespace
