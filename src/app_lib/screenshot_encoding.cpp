#include "app_lib/screenshot_encoding.hpp"

#include <cmath>

#include "base/text/base64.hpp"
#include "platform/media/jpeg.hpp"
#include "platform/media/scale.hpp"

namespace app_lib::screenshot_encoding {

std::uint32_t round_to_u32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  const double r = std::round(value);
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

std::pair<std::uint32_t, std::uint32_t> fit_to_dimension(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t max_dimension) {
  const std::uint32_t long_side = std::max(width, height);
  if (max_dimension != 0 && long_side > max_dimension) {
    const double factor = static_cast<double>(max_dimension) / long_side;
    return {std::max<std::uint32_t>(1, round_to_u32(width * factor)),
            std::max<std::uint32_t>(1, round_to_u32(height * factor))};
  }
  return {std::max<std::uint32_t>(1, width), std::max<std::uint32_t>(1, height)};
}

std::expected<std::string, std::string> encode_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t stride,
                                                    std::uint32_t target_width, std::uint32_t target_height,
                                                    std::optional<float> quality) {
  if (width == 0 || height == 0 || std::uint64_t{stride} < std::uint64_t{width} * 4 ||
      pixels.size() < std::uint64_t{stride} * height) {
    return std::unexpected("the pixels could not be wrapped for encoding: a " + std::to_string(width) + "x" +
                           std::to_string(height) + " image needs " + std::to_string(std::uint64_t{stride} * height) +
                           " bytes, not " + std::to_string(pixels.size()));
  }
  std::expected<std::vector<std::uint8_t>, std::string> file;
  if (target_width == width && target_height == height) {
    file = platform::media::encode_jpeg_bgrx(pixels.data(), width, height, stride, quality);
  } else {
    auto scaled = platform::media::scale_pixels(pixels.data(), width, height, stride, target_width, target_height);
    file = platform::media::encode_jpeg_bgrx(scaled.data(), target_width, target_height, std::size_t{target_width} * 4,
                                             quality);
  }
  if (!file) return std::unexpected("the pixels could not be encoded: " + file.error());
  return base::text::base64_encode(*file);
}

std::expected<EncodedImage, std::string> encode_capture(const CapturedImage& capture, std::uint32_t max_dimension,
                                                        float quality) {
  if (capture.width > kMaxEncodableWidth) {
    return std::unexpected("a " + std::to_string(capture.width) + "px-wide capture is too wide to encode");
  }
  auto [w, h] = fit_to_dimension(capture.width, capture.height, max_dimension);
  auto jpeg = encode_jpeg(capture.pixels, capture.width, capture.height, capture.width * 4, w, h, quality);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  return EncodedImage{std::move(*jpeg), w, h};
}

std::expected<std::vector<EncodedCapture>, std::string> encode_captures(std::span<const CapturedImage> captures,
                                                                        std::span<const std::string> labels,
                                                                        std::uint32_t max_dimension, float quality) {
  std::vector<EncodedCapture> out;
  const std::size_t n = std::min(captures.size(), labels.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto full = encode_capture(captures[i], max_dimension, quality);
    if (!full) return std::unexpected("could not encode the capture of " + labels[i] + ": " + full.error());
    auto preview = encode_capture(captures[i], kPreviewDimension, kPreviewQuality);
    out.push_back(EncodedCapture{std::move(full->jpeg), full->width, full->height,
                                 preview ? std::move(preview->jpeg) : std::string()});
  }
  return out;
}

}  // namespace app_lib::screenshot_encoding
