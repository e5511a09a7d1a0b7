// The clip decoder: every PCM width, float and IMA ADPCM become 16-bit samples; sizes that lie
// are cut to the bytes that are there; what is not a clip is refused with the decoder's text.
#include <gtest/gtest.h>

#include <cstring>

#include "app_lib/audio_playback/wav.hpp"

namespace {

namespace ap = app_lib::audio_playback;

std::vector<std::uint8_t> wav(std::uint16_t format, std::uint16_t channels, std::uint16_t bits, std::vector<std::uint8_t> data,
                              std::uint16_t block_align = 0, std::uint32_t data_size = 0) {
  std::vector<std::uint8_t> out;
  auto put = [&](const void* p, std::size_t n) { out.insert(out.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n); };
  auto u32 = [&](std::uint32_t v) { put(&v, 4); };
  auto u16 = [&](std::uint16_t v) { put(&v, 2); };
  put("RIFF", 4), u32(36 + static_cast<std::uint32_t>(data.size())), put("WAVE", 4);
  put("LIST", 4), u32(3), put("abc\0", 4);  // an odd-sized chunk before fmt, padded
  put("fmt ", 4), u32(16), u16(format), u16(channels), u32(8000), u32(8000), u16(block_align ? block_align : channels * bits / 8), u16(bits);
  put("data", 4), u32(data_size ? data_size : static_cast<std::uint32_t>(data.size()));
  put(data.data(), data.size());
  return out;
}

TEST(WavDecoder, EveryWidthBecomesSixteenBitSamples) {
  float f[2] = {0.5f, -1.0f};
  std::vector<std::uint8_t> floats(8);
  std::memcpy(floats.data(), f, 8);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::int16_t> samples;
  } cases[] = {
      {"8-bit", wav(1, 1, 8, {0x80, 0xFF, 0x00}), {0, 32512, -32768}},
      {"16-bit stereo, odd byte dropped", wav(1, 2, 16, {0x01, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0x05}), {1, 32767}},
      {"24-bit", wav(1, 1, 24, {0x00, 0x34, 0x12}), {0x1234}},
      {"32-bit", wav(1, 1, 32, {0x00, 0x00, 0x00, 0x80}), {-32768}},
      {"float", wav(3, 1, 32, floats), {16384, -32768}},
      {"size past the end", wav(1, 1, 16, {0x02, 0x00}, 0, 0x7fffffff), {2}},
  };
  for (const auto& c : cases) {
    auto clip = ap::decode_wav(c.bytes);
    ASSERT_TRUE(clip) << c.name << ": " << clip.error();
    EXPECT_EQ(clip->samples, c.samples) << c.name;
    EXPECT_EQ(clip->sample_rate, 8000u);
  }
}

TEST(WavDecoder, ImaAdpcmBlocksDecode) {
  // One mono block of 8 bytes: header (predictor 100, index 0) and 4 bytes of nibbles (8 samples).
  auto bytes = wav(0x11, 1, 4, {100, 0, 0, 0, 0x77, 0x77, 0x00, 0x00}, 8);
  auto clip = ap::decode_wav(bytes);
  ASSERT_TRUE(clip) << clip.error();
  ASSERT_EQ(clip->samples.size(), 9u);
  EXPECT_EQ(clip->samples[0], 100);
  EXPECT_GT(clip->samples[4], clip->samples[0]) << "positive steps raise the predictor";
}

TEST(WavDecoder, RefusesWhatIsNotAClip) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {{'n', 'o', 't'}, "not a RIFF/WAVE file"},
      {wav(0x55, 1, 16, {1, 2}), "unsupported WAV format 85"},
      {wav(1, 0, 16, {1, 2}), "unsupported channel count 0"},
      {wav(1, 33, 16, {1, 2}), "unsupported channel count 33"},
      {wav(1, 1, 12, {1, 2}), "unsupported PCM width 12"},
  };
  for (const auto& c : cases) {
    auto clip = ap::decode_wav(c.bytes);
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error(), c.error);
  }
  EXPECT_TRUE(ap::load_wav_file("/nonexistent/clip.wav").error().starts_with("open audio: "));
}

}  // namespace
