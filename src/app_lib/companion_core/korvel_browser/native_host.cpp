#include "app_lib/companion_core/korvel_browser/native_host.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace app_lib::companion_core::korvel_browser::native_host {

using host_channel::IoError;
using host_channel::IoErrorKind;

namespace {

// Reads until `size` bytes are in or the input ends; gives the count read, or the errno.
std::expected<std::size_t, int> read_full(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

host_channel::FrameRead read_message(int fd, std::size_t limit) {
  std::array<std::uint8_t, 4> prefix{};
  auto got = read_full(fd, prefix.data(), prefix.size());
  if (!got) return std::unexpected(IoError{IoErrorKind::Other, std::system_category().message(got.error())});
  if (*got == 0) return std::optional<nlohmann::json>{};
  // The browser closes the host's input between frames; input that ends part way through a prefix
  // lost a frame, as one that ends inside the body did.
  if (*got < prefix.size()) return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});

  const std::uint32_t length = host_channel::frame_length(prefix);
  if (auto ok = host_channel::check_frame_length(length, limit); !ok) return std::unexpected(ok.error());

  std::vector<std::uint8_t> body(length);
  auto body_got = read_full(fd, body.data(), body.size());
  if (!body_got)
    return std::unexpected(IoError{IoErrorKind::Other, std::system_category().message(body_got.error())});
  if (*body_got < body.size())
    return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});

  auto value = host_channel::parse_frame_body(body);
  if (!value) return std::unexpected(value.error());
  return std::optional<nlohmann::json>(std::move(*value));
}

}  // namespace app_lib::companion_core::korvel_browser::native_host
