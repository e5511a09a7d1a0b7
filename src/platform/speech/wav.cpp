#include <cstring>

#include <fmt/format.h>

#include "platform/speech/speech_backend.hpp"

namespace platform::speech {

namespace {
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
}  // namespace

std::expected<std::vector<std::int16_t>, std::string> read_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected(std::string("not a WAV file"));
  }
  bool have_format = false;
  std::size_t pos = 12;
  while (bytes.size() - pos >= 8) {
    const std::uint8_t* chunk = bytes.data() + pos;
    const std::size_t size = u32(chunk + 4);
    const std::size_t body = pos + 8;
    const std::size_t available = bytes.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || available < 16) return std::unexpected(std::string("unsupported WAV format: a short format chunk"));
      const auto format = u16(chunk + 8), channels = u16(chunk + 10), bits = u16(chunk + 22);
      const auto rate = u32(chunk + 12);
      if (format != 1 || channels != 1 || bits != 16 || rate != kAudioRate) {
        return std::unexpected(fmt::format("unsupported WAV format: format {}, {} channels, {} bits, {} Hz (16-bit PCM, "
                                           "mono, 16000 Hz is needed)",
                                           format, channels, bits, rate));
      }
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return std::unexpected(std::string("the WAV file has no format chunk"));
      // A data size past the end of the file (a recording cut short) reads what is there.
      const std::size_t n = std::min(size, available) / 2;
      std::vector<std::int16_t> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(u16(bytes.data() + body + 2 * i));
      return out;
    }
    if (size > available) break;
    pos = body + size + (size & 1);
  }
  return std::unexpected(std::string(have_format ? "the WAV file has no data" : "the WAV file has no format chunk"));
}

}  // namespace platform::speech
