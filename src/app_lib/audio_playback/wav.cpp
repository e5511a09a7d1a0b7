#include "app_lib/audio_playback/wav.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/process/process.hpp"

namespace app_lib::audio_playback {

namespace {

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr int kImaSteps[89] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
                               25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
                               88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
                               307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
                               1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
                               3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
                               12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr int kImaIndex[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

struct ImaChannel {
  int predictor = 0;
  int index = 0;
  std::int16_t step(std::uint8_t nibble) {
    const int step = kImaSteps[index];
    int diff = step >> 3;
    if (nibble & 1) diff += step >> 2;
    if (nibble & 2) diff += step >> 1;
    if (nibble & 4) diff += step;
    if (nibble & 8) diff = -diff;
    predictor = std::clamp(predictor + diff, -32768, 32767);
    index = std::clamp(index + kImaIndex[nibble & 15], 0, 88);
    return static_cast<std::int16_t>(predictor);
  }
};

std::expected<void, std::string> decode_ima(std::span<const std::uint8_t> data, std::uint16_t channels,
                                            std::uint16_t block_align, std::vector<std::int16_t>& out) {
  if (block_align < 4u * channels + 4u * channels || block_align % (4u * channels) != 0) {
    return std::unexpected(fmt::format("bad ADPCM block size {}", block_align));
  }
  std::vector<ImaChannel> state(channels);
  for (std::size_t at = 0; at + block_align <= data.size(); at += block_align) {
    const std::uint8_t* block = data.data() + at;
    for (std::uint16_t c = 0; c < channels; ++c) {
      state[c].predictor = static_cast<std::int16_t>(u16(block + 4 * c));
      state[c].index = std::min<int>(block[4 * c + 2], 88);
      out.push_back(static_cast<std::int16_t>(state[c].predictor));
    }
    // Then groups of 4 bytes (8 samples) per channel, interleaved by group.
    const std::uint8_t* p = block + 4 * channels;
    const std::size_t groups = (block_align - 4u * channels) / (4u * channels);
    std::vector<std::int16_t> frame(8u * channels);
    for (std::size_t g = 0; g < groups; ++g) {
      for (std::uint16_t c = 0; c < channels; ++c) {
        for (int b = 0; b < 4; ++b) {
          const std::uint8_t byte = *p++;
          frame[(2 * b) * channels + c] = state[c].step(byte & 0x0f);
          frame[(2 * b + 1) * channels + c] = state[c].step(byte >> 4);
        }
      }
      out.insert(out.end(), frame.begin(), frame.end());
    }
  }
  return {};
}

}  // namespace

std::expected<DecodedClip, std::string> decode_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected(std::string("not a RIFF/WAVE file"));
  }
  std::uint16_t format = 0, channels = 0, bits = 0, block_align = 0;
  std::uint32_t rate = 0;
  bool have_format = false;
  std::span<const std::uint8_t> data;
  bool have_data = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint8_t* head = bytes.data() + at;
    const std::uint32_t size = u32(head + 4);
    const std::size_t body = at + 8;
    // A chunk that claims more than the file holds is cut to what is there (writers that stream
    // leave the size of the data chunk unset).
    const std::size_t avail = std::min<std::size_t>(size, bytes.size() - body);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (avail < 16) return std::unexpected(std::string("short fmt chunk"));
      const std::uint8_t* f = bytes.data() + body;
      format = u16(f);
      channels = u16(f + 2);
      rate = u32(f + 4);
      block_align = u16(f + 12);
      bits = u16(f + 14);
      if (format == 0xFFFE && avail >= 26) format = u16(f + 24);  // WAVE_FORMAT_EXTENSIBLE: the sub-format
      have_format = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      data = bytes.subspan(body, avail);
      have_data = true;
      break;
    }
    at = body + avail + (avail & 1);
  }
  if (!have_format) return std::unexpected(std::string("no fmt chunk"));
  if (!have_data) return std::unexpected(std::string("no data chunk"));
  if (channels == 0 || channels > 32) return std::unexpected(fmt::format("unsupported channel count {}", channels));
  if (rate < 1000 || rate > 384000) return std::unexpected(fmt::format("unsupported sample rate {}", rate));
  DecodedClip clip;
  clip.sample_rate = rate;
  clip.channels = channels;
  auto& out = clip.samples;
  if (format == 1) {
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return std::unexpected(fmt::format("unsupported PCM width {}", bits));
    const std::size_t width = bits / 8;
    const std::size_t count = data.size() / width;
    out.reserve(count - count % channels);
    for (std::size_t i = 0; i + width <= data.size(); i += width) {
      const std::uint8_t* p = data.data() + i;
      std::int16_t v = 0;
      if (width == 1) v = static_cast<std::int16_t>((static_cast<int>(p[0]) - 128) << 8);
      else v = static_cast<std::int16_t>(u16(p + width - 2));  // the two most significant bytes
      out.push_back(v);
    }
  } else if (format == 3) {
    if (bits != 32) return std::unexpected(fmt::format("unsupported float width {}", bits));
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
      float f;
      const std::uint32_t raw = u32(data.data() + i);
      std::memcpy(&f, &raw, 4);
      if (!std::isfinite(f)) f = 0.0f;
      out.push_back(static_cast<std::int16_t>(std::lround(std::clamp(f * 32768.0f, -32768.0f, 32767.0f))));
    }
  } else if (format == 0x11) {
    if (bits != 4) return std::unexpected(fmt::format("unsupported ADPCM width {}", bits));
    if (auto decoded = decode_ima(data, channels, block_align, out); !decoded) return std::unexpected(decoded.error());
  } else {
    return std::unexpected(fmt::format("unsupported WAV format {}", format));
  }
  out.resize(out.size() - out.size() % channels);
  return clip;
}

std::expected<DecodedClip, std::string> load_wav_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("open audio: " + base::process::os_error_text(errno ? errno : ENOENT));
  std::vector<std::uint8_t> bytes;
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    if (bytes.size() > kMaxClipBytes) return std::unexpected(std::string("decode audio: the clip is too large"));
  }
  if (in.bad()) return std::unexpected("open audio: " + base::process::os_error_text(EIO));
  auto clip = decode_wav(bytes);
  if (!clip) return std::unexpected("decode audio: " + clip.error());
  return clip;
}

std::vector<std::uint8_t> encode_wav(const DecodedClip& clip) {
  const std::uint32_t data = static_cast<std::uint32_t>(clip.samples.size() * 2);
  std::vector<std::uint8_t> out;
  auto put = [&](const void* p, std::size_t n) {
    out.insert(out.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
  };
  auto put32 = [&](std::uint32_t v) { put(&v, 4); };
  auto put16 = [&](std::uint16_t v) { put(&v, 2); };
  put("RIFF", 4), put32(36 + data), put("WAVE", 4), put("fmt ", 4), put32(16), put16(1), put16(clip.channels),
      put32(clip.sample_rate), put32(clip.sample_rate * clip.channels * 2u), put16(static_cast<std::uint16_t>(clip.channels * 2)),
      put16(16), put("data", 4), put32(data);
  put(clip.samples.data(), data);
  return out;
}

}  // namespace app_lib::audio_playback
