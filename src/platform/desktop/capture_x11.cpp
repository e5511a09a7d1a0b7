#include "platform/desktop/capture_x11.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/desktop/xcb_reply.hpp"

namespace platform::desktop {

namespace {

std::string x_error(const xcb_generic_error_t* error) {
  if (error == nullptr) return "the X server sent no image";
  return "X error " + std::to_string(error->error_code) + " (request " + std::to_string(error->major_code) + ")";
}

}  // namespace

X11Capture::X11Capture(xcb_connection_t* connection, std::uint32_t root) : c_(connection), root_(root) {}

X11Capture::~X11Capture() { release_segment(); }

void X11Capture::release_segment() {
  if (address_ != nullptr) {
    xcb_shm_detach(c_, segment_);
    xcb_flush(c_);
    shmdt(address_);
    address_ = nullptr;
  }
  segment_bytes_ = 0;
}

bool X11Capture::ensure_segment(std::size_t bytes) {
  if (address_ != nullptr && segment_bytes_ >= bytes) return true;
  release_segment();
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  std::uint32_t segment = xcb_generate_id(c_);
  Reply<xcb_generic_error_t> error(xcb_request_check(c_, xcb_shm_attach_checked(c_, segment, static_cast<std::uint32_t>(id), 1)));
  // Once both sides are attached the segment goes away with its last user.
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    shmdt(address);
    return false;
  }
  segment_ = segment;
  shmid_ = id;
  address_ = address;
  segment_bytes_ = bytes;
  return true;
}

std::expected<void, std::string> X11Capture::read_shm(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                                                      std::uint8_t* out, std::size_t out_stride) {
  const std::size_t row = std::size_t{w} * 4;
  if (!ensure_segment(row * h)) return std::unexpected(std::string("no shared segment"));
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      c_, xcb_shm_get_image(c_, root_, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0), &raw));
  Reply<xcb_generic_error_t> error(raw);
  if (!reply) return std::unexpected(x_error(error.get()));
  const auto* src = static_cast<const std::uint8_t*>(address_);
  for (std::uint16_t r = 0; r < h; ++r) std::memcpy(out + r * out_stride, src + r * row, row);
  return {};
}

std::expected<void, std::string> X11Capture::read_plain(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                                                        std::uint8_t* out, std::size_t out_stride) {
  const std::size_t row = std::size_t{w} * 4;
  // Strips of about 4 MiB keep every reply well inside the server's limits.
  const std::uint16_t strip = static_cast<std::uint16_t>(std::clamp<std::size_t>((4u << 20) / row, 1, h));
  for (std::uint16_t top = 0; top < h; top = static_cast<std::uint16_t>(top + strip)) {
    std::uint16_t rows = std::min<std::uint16_t>(strip, static_cast<std::uint16_t>(h - top));
    xcb_generic_error_t* raw = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, static_cast<std::int16_t>(y + top), w, rows, ~0u),
        &raw));
    Reply<xcb_generic_error_t> error(raw);
    if (!reply) return std::unexpected(x_error(error.get()));
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
    if (length < row * rows) return std::unexpected(std::string("the X server sent a short image"));
    const auto* src = xcb_get_image_data(reply.get());
    for (std::uint16_t r = 0; r < rows; ++r) std::memcpy(out + (top + r) * out_stride, src + r * row, row);
  }
  return {};
}

std::expected<ScreenPixels, std::string> X11Capture::grab(Rect area) {
  std::lock_guard lock(mutex_);
  if (xcb_connection_has_error(c_)) {
    return std::unexpected(std::string("the screen could not be read: the X display connection was lost"));
  }
  if (!probed_) {
    probed_ = true;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    std::uint8_t depth = 0;
    for (auto it = xcb_setup_roots_iterator(setup); it.rem; xcb_screen_next(&it)) {
      if (it.data->root == root_) depth = it.data->root_depth;
    }
    int bpp = 0;
    auto* formats = xcb_setup_pixmap_formats(setup);
    for (int i = 0; i < xcb_setup_pixmap_formats_length(setup); ++i) {
      if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
    }
    if ((depth != 24 && depth != 32) || bpp != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
      format_error_ = "the screen's pixel format is not supported (depth " + std::to_string(depth) + ", " +
                      std::to_string(bpp) + " bits a pixel)";
    }
    const auto* ext = xcb_get_extension_data(c_, &xcb_shm_id);
    if (ext != nullptr && ext->present) {
      Reply<xcb_shm_query_version_reply_t> version(
          xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
      shm_ = version != nullptr;
    }
  }
  if (!format_error_.empty()) return std::unexpected("the screen could not be read: " + format_error_);
  const auto width = static_cast<std::int64_t>(area.right) - area.left;
  const auto height = static_cast<std::int64_t>(area.bottom) - area.top;
  if (width <= 0 || height <= 0) {
    return std::unexpected("cannot capture a " + std::to_string(width) + "x" + std::to_string(height) +
                           " region: both sides must be positive");
  }
  ScreenPixels out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  try {
    out.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected("could not allocate a " + std::to_string(width) + "x" + std::to_string(height) +
                           " capture buffer");
  }
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr));
  if (!geometry) return std::unexpected(std::string("the screen could not be read: the root window has no geometry"));
  // The part of the rectangle that lies on the root window.
  const std::int64_t left = std::max<std::int64_t>(area.left, 0);
  const std::int64_t top = std::max<std::int64_t>(area.top, 0);
  const std::int64_t right = std::min<std::int64_t>(area.right, geometry->width);
  const std::int64_t bottom = std::min<std::int64_t>(area.bottom, geometry->height);
  if (right <= left || bottom <= top) return out;
  const std::size_t stride = std::size_t{out.width} * 4;
  std::uint8_t* first = out.pixels.data() + static_cast<std::size_t>(top - area.top) * stride +
                        static_cast<std::size_t>(left - area.left) * 4;
  auto x = static_cast<std::int16_t>(left), y = static_cast<std::int16_t>(top);
  auto w = static_cast<std::uint16_t>(right - left), h = static_cast<std::uint16_t>(bottom - top);
  if (shm_) {
    if (read_shm(x, y, w, h, first, stride)) return out;
    // A server on another machine cannot see this one's memory: read through the connection.
    shm_ = false;
    release_segment();
  }
  if (auto plain = read_plain(x, y, w, h, first, stride); !plain) {
    return std::unexpected("the screen could not be read: " + plain.error());
  }
  return out;
}

}  // namespace platform::desktop
