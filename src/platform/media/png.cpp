#include "platform/media/png.hpp"

#include <png.h>

#include "platform/shared_library.hpp"

namespace platform::media {

namespace {

// libpng's simplified reading interface, which reports failures in the image record (no jumps
// out of the caller).
struct LibPng {
  decltype(&::png_image_begin_read_from_memory) begin_read = nullptr;
  decltype(&::png_image_finish_read) finish_read = nullptr;
  decltype(&::png_image_free) free = nullptr;
};

std::expected<const LibPng*, std::string> libpng() {
  static const auto loaded = []() -> std::expected<LibPng, std::string> {
    auto lib = SharedLibrary::open("libpng16.so.16", "PNG decoding", "libpng16-16");
    if (!lib) return std::unexpected(lib.error());
    LibPng p;
    for (auto bound : {lib->bind(p.begin_read, "png_image_begin_read_from_memory"),
                       lib->bind(p.finish_read, "png_image_finish_read"), lib->bind(p.free, "png_image_free")}) {
      if (!bound) return std::unexpected(bound.error());
    }
    return p;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> file, std::uint32_t max_side) {
  auto lib = libpng();
  if (!lib) return std::unexpected(lib.error());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!(*lib)->begin_read(&image, file.data(), file.size())) {
    std::string text = image.message;
    (*lib)->free(&image);
    return std::unexpected(text.empty() ? std::string("not a PNG file") : text);
  }
  if (image.width == 0 || image.height == 0 || image.width > max_side || image.height > max_side) {
    (*lib)->free(&image);
    return std::unexpected(std::string("the picture is too large"));
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!(*lib)->finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string text = image.message;
    (*lib)->free(&image);
    return std::unexpected(text.empty() ? std::string("the PNG file could not be decoded") : text);
  }
  return out;
}

}  // namespace platform::media
