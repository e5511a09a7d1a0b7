#pragma once
// Screen pixels of an X11 display: through a shared-memory segment (MIT-SHM) when the server
// offers it and shares this machine's memory, else GetImage in strips. Only the root window's
// visible area is read; the rest of a requested rectangle stays black.
//
// Threads: grab() may be called from any thread; grabs are serialised by the object's mutex
// (one segment serves them all).
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "platform/desktop/desktop.hpp"

struct xcb_connection_t;

namespace platform::desktop {

class X11Capture {
 public:
  X11Capture(xcb_connection_t* connection, std::uint32_t root);
  ~X11Capture();
  X11Capture(const X11Capture&) = delete;
  X11Capture& operator=(const X11Capture&) = delete;

  std::expected<ScreenPixels, std::string> grab(Rect area);

 private:
  bool ensure_segment(std::size_t bytes);
  void release_segment();
  std::expected<void, std::string> read_shm(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                                            std::uint8_t* out, std::size_t out_stride);
  std::expected<void, std::string> read_plain(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                                              std::uint8_t* out, std::size_t out_stride);

  std::mutex mutex_;
  xcb_connection_t* c_;
  std::uint32_t root_;
  bool probed_ = false;
  bool shm_ = false;
  std::string format_error_;  // non-empty when the server's pixel format is not 32-bit BGRX
  std::uint32_t segment_ = 0;
  int shmid_ = -1;
  void* address_ = nullptr;
  std::size_t segment_bytes_ = 0;
};

}  // namespace platform::desktop
