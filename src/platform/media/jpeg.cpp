#include "platform/media/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace platform::media {

namespace {

struct Handle {
  tjhandle h;
  explicit Handle(tjhandle handle) : h(handle) {}
  ~Handle() {
    if (h != nullptr) tjDestroy(h);
  }
};

std::string error_of(tjhandle h) {
  const char* text = tjGetErrorStr2(h);
  return text != nullptr ? std::string(text) : std::string("unknown JPEG error");
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_bgrx(const std::uint8_t* pixels, std::uint32_t width,
                                                                      std::uint32_t height, std::size_t stride,
                                                                      std::optional<float> quality) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    return std::unexpected("a JPEG image cannot be " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
  }
  Handle h(tjInitCompress());
  if (h.h == nullptr) return std::unexpected(error_of(nullptr));
  float q = quality.value_or(0.9f);
  if (!std::isfinite(q)) q = 0.9f;
  const int level = std::clamp(static_cast<int>(std::lround(q * 100.0f)), 1, 100);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(h.h, pixels, static_cast<int>(width), static_cast<int>(stride), static_cast<int>(height), TJPF_BGRX,
                       &out, &size, TJSAMP_420, level, TJFLAG_FASTDCT);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, [](unsigned char* p) { tjFree(p); });
  if (rc != 0) return std::unexpected(error_of(h.h));
  return std::vector<std::uint8_t>(out, out + size);
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> jpeg_size(const std::vector<std::uint8_t>& file) {
  Handle h(tjInitDecompress());
  if (h.h == nullptr) return std::unexpected(error_of(nullptr));
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(h.h, file.data(), static_cast<unsigned long>(file.size()), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return std::unexpected(error_of(h.h));
  }
  return std::pair{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace platform::media
