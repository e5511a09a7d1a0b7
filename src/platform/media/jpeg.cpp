#include "platform/media/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/shared_library.hpp"

namespace platform::media {

namespace {

// libjpeg-turbo, loaded at the first image.
struct TurboJpeg {
  decltype(&::tjInitCompress) init_compress = nullptr;
  decltype(&::tjInitDecompress) init_decompress = nullptr;
  decltype(&::tjDestroy) destroy = nullptr;
  decltype(&::tjGetErrorStr2) error_text = nullptr;
  decltype(&::tjCompress2) compress = nullptr;
  decltype(&::tjFree) free = nullptr;
  decltype(&::tjDecompressHeader3) decompress_header = nullptr;
};

std::expected<const TurboJpeg*, std::string> turbojpeg() {
  static const auto loaded = []() -> std::expected<TurboJpeg, std::string> {
    auto lib = SharedLibrary::open("libturbojpeg.so.0", "JPEG encoding", "libturbojpeg0");
    if (!lib) return std::unexpected(lib.error());
    TurboJpeg t;
    for (auto bound : {lib->bind(t.init_compress, "tjInitCompress"), lib->bind(t.init_decompress, "tjInitDecompress"),
                       lib->bind(t.destroy, "tjDestroy"), lib->bind(t.error_text, "tjGetErrorStr2"),
                       lib->bind(t.compress, "tjCompress2"), lib->bind(t.free, "tjFree"),
                       lib->bind(t.decompress_header, "tjDecompressHeader3")}) {
      if (!bound) return std::unexpected(bound.error());
    }
    return t;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

struct Handle {
  const TurboJpeg& tj;
  tjhandle h;
  Handle(const TurboJpeg& lib, tjhandle handle) : tj(lib), h(handle) {}
  ~Handle() {
    if (h != nullptr) tj.destroy(h);
  }
};

std::string error_of(const TurboJpeg& tj, tjhandle h) {
  const char* text = tj.error_text(h);
  return text != nullptr ? std::string(text) : std::string("unknown JPEG error");
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_bgrx(const std::uint8_t* pixels, std::uint32_t width,
                                                                      std::uint32_t height, std::size_t stride,
                                                                      std::optional<float> quality) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    return std::unexpected("a JPEG image cannot be " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
  }
  auto tj = turbojpeg();
  if (!tj) return std::unexpected(tj.error());
  Handle h(**tj, (*tj)->init_compress());
  if (h.h == nullptr) return std::unexpected(error_of(**tj, nullptr));
  float q = quality.value_or(0.9f);
  if (!std::isfinite(q)) q = 0.9f;
  const int level = std::clamp(static_cast<int>(std::lround(q * 100.0f)), 1, 100);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = (*tj)->compress(h.h, pixels, static_cast<int>(width), static_cast<int>(stride), static_cast<int>(height), TJPF_BGRX,
                       &out, &size, TJSAMP_420, level, TJFLAG_FASTDCT);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, (*tj)->free);
  if (rc != 0) return std::unexpected(error_of(**tj, h.h));
  return std::vector<std::uint8_t>(out, out + size);
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> jpeg_size(const std::vector<std::uint8_t>& file) {
  auto tj = turbojpeg();
  if (!tj) return std::unexpected(tj.error());
  Handle h(**tj, (*tj)->init_decompress());
  if (h.h == nullptr) return std::unexpected(error_of(**tj, nullptr));
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if ((*tj)->decompress_header(h.h, file.data(), static_cast<unsigned long>(file.size()), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return std::unexpected(error_of(**tj, h.h));
  }
  return std::pair{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace platform::media
