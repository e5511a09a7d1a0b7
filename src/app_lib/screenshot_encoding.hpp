#pragma once
// JPEG encoding of captured pixels: the rule that fits a capture into a longest side, the encoder
// (area-averaged scaling, then libjpeg-turbo) and the encoding of every capture of one
// screenshot job with its small preview. Stateless; any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace app_lib::screenshot_encoding {

// The pixels of one capture: 4 bytes a pixel (blue, green, red, ignored), rows top to bottom
// with no padding (stride = width × 4).
struct CapturedImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct EncodedImage {
  std::string jpeg;  // base64 of the JPEG file
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct EncodedCapture {
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string preview;  // base64 of a JPEG at most 160 pixels on its long side; empty when it failed
};

inline constexpr std::uint32_t kPreviewDimension = 160;
inline constexpr float kPreviewQuality = 0.65f;
inline constexpr std::uint32_t kMaxEncodableWidth = 1'073'741'823;

// A double rounded half away from zero into 0..4,294,967,295 (NaN gives 0).
std::uint32_t round_to_u32(double value);

// The size a capture is encoded at: scaled to `max_dimension` on its long side when that side is
// longer (0: no limit), each side rounded and raised to at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_to_dimension(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t max_dimension);

// `height` rows of `stride` bytes scaled to the target size and encoded as JPEG at `quality`
// (none: the encoder's default); base64 of the file, or the failure's text.
std::expected<std::string, std::string> encode_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t stride,
                                                    std::uint32_t target_width, std::uint32_t target_height,
                                                    std::optional<float> quality);

std::expected<EncodedImage, std::string> encode_capture(const CapturedImage& capture, std::uint32_t max_dimension,
                                                        float quality);

// Every capture with its label, in order (the shorter list ends the work): the full image and a
// preview. The first failing full image ends it with "could not encode the capture of {label}:
// {error}"; a failing preview leaves `preview` empty.
std::expected<std::vector<EncodedCapture>, std::string> encode_captures(std::span<const CapturedImage> captures,
                                                                        std::span<const std::string> labels,
                                                                        std::uint32_t max_dimension, float quality);

}  // namespace app_lib::screenshot_encoding
