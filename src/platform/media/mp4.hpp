#pragma once
// An H.264 video in an MP4 file, written frame by frame from 32-bit pixel buffers (blue, green,
// red, unused; rows top to bottom without padding), with FFmpeg's libraries (libavformat,
// libavcodec with libx264 or the build's H.264 encoder, libswscale for the colour conversion).
// Frames carry their own start and duration in milliseconds, so the video keeps the pace at
// which they were captured. Not thread-safe: one thread drives one writer.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace platform::media {

class Mp4Writer {
 public:
  // Opens the file and the encoder for `width` × `height` (both even, at least 2) at an average
  // of `bitrate` bits a second, at most 30 frames a second. Error: the libraries' text.
  static std::expected<std::unique_ptr<Mp4Writer>, std::string> open(const std::filesystem::path& path,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     std::int64_t bitrate);
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  std::size_t frame_bytes() const;
  // Adds one frame shown from `start_ms` for `duration_ms`. Starts must rise.
  std::expected<void, std::string> write(std::span<const std::uint8_t> frame, std::uint64_t start_ms,
                                         std::uint64_t duration_ms);
  // Drains the encoder and writes the file's index. The file is complete only after this.
  std::expected<void, std::string> finish();

  struct State;

 private:
  explicit Mp4Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace platform::media
