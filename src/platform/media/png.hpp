#pragma once
// PNG files decoded to 8-bit RGBA pixels, through libpng (loaded at the first image).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace platform::media {

struct RgbaImage {
  std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, rows top to bottom, no padding
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes a whole PNG file; a side above `max_side` is refused before any pixel is decoded.
// Error: the decoder's text (or the library's absence).
std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> file, std::uint32_t max_side);

}  // namespace platform::media
