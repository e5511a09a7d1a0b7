#pragma once
// JPEG files from 32-bit pixel buffers (blue, green, red, unused), through libjpeg-turbo.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform::media {

// Encodes `height` rows of `width` pixels (`stride` bytes a row) at `quality` (0 to 1; none: the
// encoder's default of 0.9) with 4:2:0 chroma. Error: the encoder's text.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_bgrx(const std::uint8_t* pixels, std::uint32_t width,
                                                                      std::uint32_t height, std::size_t stride,
                                                                      std::optional<float> quality);

// The pixel size of a JPEG file (from its header), or the decoder's text.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> jpeg_size(const std::vector<std::uint8_t>& file);

}  // namespace platform::media
