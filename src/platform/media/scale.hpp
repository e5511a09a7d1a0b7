#pragma once
// Resampling of 32-bit pixel buffers (4 bytes a pixel, the channel order kept) by area
// averaging: each output pixel is the average of the source area it covers, partial pixels
// weighted by their covered fraction. Enlarging repeats the nearest pixels' weights the same way.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::media {

// `source` holds `height` rows of `stride` bytes; the result is `target_width` × `target_height`
// pixels, rows without padding. Both target sides must be at least 1.
std::vector<std::uint8_t> scale_pixels(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                                       std::size_t stride, std::uint32_t target_width, std::uint32_t target_height);

}  // namespace platform::media
