#include "app_lib/windows_cursor_shape.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text/base64.hpp"

namespace app_lib::windows_cursor_shape {

nlohmann::ordered_json to_json(const CursorPicture& picture) {
  nlohmann::ordered_json out;
  out["dataUrl"] = picture.data_url;
  out["width"] = picture.width;
  out["height"] = picture.height;
  out["hotSpotX"] = picture.hot_spot_x;
  out["hotSpotY"] = picture.hot_spot_y;
  return out;
}

std::vector<std::uint8_t> mask_opacity(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height) {
  const std::size_t half = static_cast<std::size_t>(width) * (height / 2);
  std::vector<std::uint8_t> out(half, 0);
  if (mask.size() < half * 2 * 4) return out;
  for (std::size_t i = 0; i < half; ++i) {
    const std::uint8_t and_pixel = mask[i * 4];
    const std::uint8_t xor_pixel = mask[(half + i) * 4];
    out[i] = (xor_pixel != 0 || and_pixel == 0) ? 255 : 0;
  }
  return out;
}

std::vector<std::uint8_t> color_opacity(std::span<const std::uint8_t> color, std::span<const std::uint8_t> mask,
                                        bool has_alpha) {
  const std::size_t count = color.size() / 4;
  std::vector<std::uint8_t> out(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &color[i * 4];
    if (has_alpha) {
      out[i] = p[3];
    } else {
      const bool and_clear = i * 4 >= mask.size() || mask[i * 4] == 0;
      out[i] = (p[0] != 0 || p[1] != 0 || p[2] != 0 || and_clear) ? 255 : 0;
    }
  }
  return out;
}

std::string svg_text(std::span<const std::uint8_t> opacity, std::uint32_t width) {
  const std::size_t rows = width == 0 ? 0 : opacity.size() / width;
  std::string out = fmt::format("<svg xmlns='http://www.w3.org/2000/svg' width='{}' height='{}' viewBox='0 0 {} {}' fill='white'>",
                                width, rows, width, rows);
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = opacity.data() + y * width;
    std::size_t x = 0;
    while (x < width) {
      std::size_t n = 1;
      while (x + n < width && row[x + n] == row[x]) ++n;
      if (row[x] != 0) {
        fmt::format_to(std::back_inserter(out), "<rect x='{}' y='{}' width='{}' height='1' opacity='{:.4f}'/>", x, y, n,
                       row[x] / 255.0);
      }
      x += n;
    }
  }
  out += "</svg>";
  return out;
}

std::optional<CursorPicture> cursor_svg(CursorPictureCache& cache, double scale,
                                        const std::optional<platform::desktop::CursorImage>& image) {
  if (!image || image->width == 0 || image->height == 0 || image->width > 1024 || image->height > 2048) {
    return std::nullopt;
  }
  const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
  if (image->pixels.size() < count * 4) return std::nullopt;
  const std::span<const std::uint8_t> color(image->pixels.data(), count * 4);
  bool has_alpha = false;
  for (std::size_t i = 0; i < count && !has_alpha; ++i) has_alpha = color[i * 4 + 3] != 0;
  // The desktop's picture carries no separate AND mask: every pixel outside the colour is clear.
  const std::vector<std::uint8_t> no_mask(count * 4, 0xFF);
  auto opacity = color_opacity(color, no_mask, has_alpha);
  if (!(cache.opacity && *cache.opacity == opacity && cache.width == image->width)) {
    cache.data_url = "data:image/svg+xml;base64," + base::text::base64_encode(svg_text(opacity, image->width));
    cache.opacity = std::move(opacity);
    cache.width = image->width;
  }
  const double divisor = scale > 0 && std::isfinite(scale) ? scale : 1.0;
  CursorPicture picture;
  picture.data_url = cache.data_url;
  picture.width = image->width / divisor;
  picture.height = image->height / divisor;
  picture.hot_spot_x = image->hot_x / divisor;
  picture.hot_spot_y = image->hot_y / divisor;
  return picture;
}

}  // namespace app_lib::windows_cursor_shape
