#pragma once
// The system pointer as a picture the overlay pages can draw while an agent drives the pointer: a
// small SVG of one-pixel-high rectangles, one per run of equal opacity in a row, as a data URL,
// with its size and hot spot in the display's logical pixels. The SVG is rebuilt only when the
// pointer's opacity changes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop.hpp"

namespace app_lib::windows_cursor_shape {

struct CursorPicture {
  std::string data_url;  // "data:image/svg+xml;base64,..."
  double width = 0;
  double height = 0;
  double hot_spot_x = 0;
  double hot_spot_y = 0;
};
// {"dataUrl","width","height","hotSpotX","hotSpotY"}
nlohmann::ordered_json to_json(const CursorPicture& picture);

// The caller's cache (one per tracker thread).
struct CursorPictureCache {
  std::optional<std::vector<std::uint8_t>> opacity;
  std::uint32_t width = 0;
  std::string data_url;
};

// Opacity maps, one byte per pixel, from 32-bit pixels (blue, green, red, alpha).
// A monochrome pointer: its mask holds the AND mask above the XOR mask (`height` counts both);
// opaque where the XOR pixel is set or the AND pixel is clear.
std::vector<std::uint8_t> mask_opacity(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height);
// A colour pointer: its alpha when it has one, else opaque where a colour byte is set or the AND
// mask's pixel is clear.
std::vector<std::uint8_t> color_opacity(std::span<const std::uint8_t> color, std::span<const std::uint8_t> mask,
                                        bool has_alpha);

// The SVG text of an opacity map `width` pixels wide (an incomplete last row is dropped).
std::string svg_text(std::span<const std::uint8_t> opacity, std::uint32_t width);

// The picture of `image` (the desktop's pointer picture, a colour picture with alpha) for a
// display of `scale`; none without an image.
std::optional<CursorPicture> cursor_svg(CursorPictureCache& cache, double scale,
                                        const std::optional<platform::desktop::CursorImage>& image);

}  // namespace app_lib::windows_cursor_shape
