#pragma once
// The clip decoder of spoken replies: a WAV (RIFF) file with PCM (8, 16, 24 or 32-bit integer,
// 32-bit float) or IMA ADPCM audio, recognised from its bytes and turned into signed 16-bit
// interleaved samples. Files come from the reply-voice helper and the system-voice synthesiser,
// so every length and count is checked against the bytes that are really there.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace app_lib::audio_playback {

struct DecodedClip {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<std::int16_t> samples;  // interleaved
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Largest file the decoder reads (a spoken chunk is a few hundred KiB).
inline constexpr std::uintmax_t kMaxClipBytes = 256ull << 20;

// The decoder's own failure text ("not a RIFF/WAVE file", "unsupported WAV format 85", ...).
std::expected<DecodedClip, std::string> decode_wav(std::span<const std::uint8_t> bytes);

// Reads the file (64 KiB at a time). Errors: "open audio: <system error>" when it cannot be
// opened or read, "decode audio: <decoder text>" when it is not a clip the decoder accepts.
std::expected<DecodedClip, std::string> load_wav_file(const std::filesystem::path& path);

// A mono or multi-channel 16-bit PCM WAV file's bytes (for tests and the system voices' fakes).
std::vector<std::uint8_t> encode_wav(const DecodedClip& clip);

}  // namespace app_lib::audio_playback
